#include "linalg/supernodal_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <queue>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {

SupernodalTree supernodal_tree(int nsuper, const int* super, const int* pi, const int* rows) {
    DIFF_ASSERT(nsuper >= 0);
    SupernodalTree tree;
    const auto count = static_cast<std::size_t>(nsuper);
    tree.parent.assign(count, -1);
    tree.flops.assign(count, 0.0);
    if (nsuper == 0) {
        tree.child_start.assign(1, 0);
        return tree;
    }
    // The supernode of each column.
    const int columns = super[nsuper];
    std::vector<int> owner(static_cast<std::size_t>(columns));
    for (int s = 0; s < nsuper; ++s) {
        DIFF_ASSERT(super[s] < super[s + 1]);
        std::fill(owner.begin() + super[s], owner.begin() + super[s + 1], s);
    }
    for (int s = 0; s < nsuper; ++s) {
        const int k = super[s + 1] - super[s];
        const int m = pi[s + 1] - pi[s];
        DIFF_ASSERT(m >= k);
        if (m > k) {
            const int first_below = rows[pi[s] + k];
            DIFF_ASSERT(first_below >= super[s + 1] && first_below < columns);
            tree.parent[static_cast<std::size_t>(s)] = owner[static_cast<std::size_t>(first_below)];
        }
        const double kk = k;
        const double e = m - k;
        // Cholesky of the diagonal block, the solve below it, the update it sends on.
        tree.flops[static_cast<std::size_t>(s)] = kk * kk * kk / 3.0 + e * kk * kk + e * e * kk;
    }
    tree.child_start.assign(count + 1, 0);
    for (int s = 0; s < nsuper; ++s) {
        const int p = tree.parent[static_cast<std::size_t>(s)];
        if (p >= 0) {
            ++tree.child_start[static_cast<std::size_t>(p) + 1];
        }
    }
    for (std::size_t s = 0; s < count; ++s) {
        tree.child_start[s + 1] += tree.child_start[s];
    }
    tree.child.resize(static_cast<std::size_t>(tree.child_start[count]));
    std::vector<int> fill(tree.child_start.begin(), tree.child_start.end() - 1);
    tree.subtree_flops = tree.flops;
    // Children come before their parents, so one ascending pass lists them in order and
    // sums the subtrees.
    for (int s = 0; s < nsuper; ++s) {
        const int p = tree.parent[static_cast<std::size_t>(s)];
        if (p >= 0) {
            tree.child[static_cast<std::size_t>(fill[static_cast<std::size_t>(p)]++)] = s;
            tree.subtree_flops[static_cast<std::size_t>(p)] +=
                tree.subtree_flops[static_cast<std::size_t>(s)];
        }
    }
    return tree;
}

TreePartition partition_tree(const SupernodalTree& tree, int threads, int tasks_per_thread) {
    const int nsuper = tree.size();
    TreePartition partition;
    partition.task_of.assign(static_cast<std::size_t>(nsuper), -1);
    // Candidate subtrees by estimated flops, largest first; ties by the larger root so that
    // the order depends on the tree alone.
    using Entry = std::pair<double, int>;
    std::priority_queue<Entry> candidates;
    double total = 0.0;
    for (int s = 0; s < nsuper; ++s) {
        if (tree.parent[static_cast<std::size_t>(s)] < 0) {
            candidates.emplace(tree.subtree_flops[static_cast<std::size_t>(s)], s);
            total += tree.subtree_flops[static_cast<std::size_t>(s)];
        }
    }
    std::vector<int> roots;  // of the tasks
    if (threads > 1) {
        const double wanted = static_cast<double>(threads) * std::max(tasks_per_thread, 1);
        const double share = total / wanted;
        // Cut off the largest subtree (its root goes to the top, its children become
        // candidates) while there are too few or the largest is worth more than its share.
        // Each candidate's load is then at most a fraction of a thread's, so handing them out
        // largest first keeps the threads within that fraction of each other.
        while (!candidates.empty()) {
            const auto [flops, s] = candidates.top();
            const bool few = static_cast<double>(candidates.size() + roots.size()) < wanted;
            if (!few && flops <= share) {
                break;
            }
            candidates.pop();
            const int begin = tree.child_start[static_cast<std::size_t>(s)];
            const int end = tree.child_start[static_cast<std::size_t>(s) + 1];
            if (begin == end) {
                roots.push_back(s);  // a leaf cannot be cut further
                continue;
            }
            for (int c = begin; c < end; ++c) {
                const int child = tree.child[static_cast<std::size_t>(c)];
                candidates.emplace(tree.subtree_flops[static_cast<std::size_t>(child)], child);
            }
        }
    }
    while (!candidates.empty()) {
        roots.push_back(candidates.top().second);
        candidates.pop();
    }
    std::sort(roots.begin(), roots.end(), [&](int a, int b) {
        const double fa = tree.subtree_flops[static_cast<std::size_t>(a)];
        const double fb = tree.subtree_flops[static_cast<std::size_t>(b)];
        return fa != fb ? fa > fb : a < b;
    });
    partition.task_start.push_back(0);
    std::vector<int> stack;
    for (const int root : roots) {
        const int task = partition.tasks();
        const std::size_t first = partition.supernodes.size();
        stack.assign(1, root);
        while (!stack.empty()) {
            const int s = stack.back();
            stack.pop_back();
            partition.supernodes.push_back(s);
            partition.task_of[static_cast<std::size_t>(s)] = task;
            for (int c = tree.child_start[static_cast<std::size_t>(s)];
                 c < tree.child_start[static_cast<std::size_t>(s) + 1]; ++c) {
                stack.push_back(tree.child[static_cast<std::size_t>(c)]);
            }
        }
        std::sort(partition.supernodes.begin() + static_cast<std::ptrdiff_t>(first),
                  partition.supernodes.end());
        partition.task_start.push_back(static_cast<int>(partition.supernodes.size()));
        partition.task_flops.push_back(tree.subtree_flops[static_cast<std::size_t>(root)]);
    }
    for (int s = 0; s < nsuper; ++s) {
        if (partition.task_of[static_cast<std::size_t>(s)] < 0) {
            partition.top.push_back(s);
        }
    }
    return partition;
}

}  // namespace Fast
