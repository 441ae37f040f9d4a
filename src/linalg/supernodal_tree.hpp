// The tree of the supernodes of a supernodal Cholesky factor, and its partition into
// subtrees that threads can work on independently.
//
// Inputs: the symbolic supernodal factor as CHOLMOD lays it out (int arrays): `nsuper`
// supernodes; supernode s holds the columns super[s] .. super[s+1]-1 and the rows
// rows[pi[s]] .. rows[pi[s+1]-1] (sorted, its own columns first). Its parent is the
// supernode that holds its first row below its own columns (none: a root). A supernode's
// parent comes after it (CHOLMOD numbers them so); a factor that breaks this is an error.
//
// Outputs:
// - SupernodalTree: parent of each supernode (-1 at a root), its children (ascending), and
//   an estimate of the flops of each supernode's own work (factorising its diagonal block,
//   the triangular solve below it and the update it sends to its ancestors) and of its
//   whole subtree.
// - TreePartition for T threads: independent tasks, each a subtree (a supernode and all its
//   descendants, listed in ascending order, so children before parents and the task's root
//   last), and the "top": the supernodes above the cut (ascending, so children before
//   parents), which depend on the tasks below them. Subtrees are cut off the largest first
//   until there are several per thread and none is worth more than its share; tasks are
//   listed largest (by estimated flops) first, ties by root. Every supernode is in exactly
//   one task or in the top, the top holds every ancestor of a top supernode, and the
//   result depends only on the tree and T. With T = 1 every tree of the forest is a task
//   and the top is empty.
#pragma once

#include <vector>

namespace Fast {

struct SupernodalTree {
    std::vector<int> parent;            // -1 at a root
    std::vector<int> child_start;       // children of s: child[child_start[s] .. child_start[s+1])
    std::vector<int> child;             // ascending within each supernode
    std::vector<double> flops;          // estimated flops of the supernode's own work
    std::vector<double> subtree_flops;  // of the supernode and all its descendants

    int size() const { return static_cast<int>(parent.size()); }
};

SupernodalTree supernodal_tree(int nsuper, const int* super, const int* pi, const int* rows);

struct TreePartition {
    // Task t: supernodes[task_start[t] .. task_start[t+1]), ascending; the last is its root.
    std::vector<int> task_start;
    std::vector<int> supernodes;
    std::vector<double> task_flops;  // estimated flops of each task, non-increasing
    std::vector<int> top;            // the supernodes above the cut, ascending
    std::vector<int> task_of;        // task of each supernode, -1 for those of the top

    int tasks() const { return static_cast<int>(task_flops.size()); }
};

// `tasks_per_thread`: how many subtrees per thread to aim at (more balance the load better
// but leave more work in the top).
TreePartition partition_tree(const SupernodalTree& tree, int threads, int tasks_per_thread = 4);

}  // namespace Fast
