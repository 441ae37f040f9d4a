// Side-by-side timing of the fast engine's solve kernels on the Gauss-Newton system of a
// noisy curved n x n quad grid (every vertex free, closeness weight 1e-3), factorised as a
// run factorises it: CHOLMOD's single-threaded solve against the supernodal solve on 1, 2,
// 4, 8 ... threads, and the single-threaded symmetric product against the threaded one.
// Repeats are interleaved (every kernel once per round) so that a change of the machine's
// load touches all of them alike; the median of each is reported.
//
// Usage: solve_kernels N [--threads 1,2,4,8] [--rounds R]
// Prints one line "@@ {json}".

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "linalg/supernodal_tree.hpp"

namespace {

// Takes its argument by value, so sorting leaves the caller's samples in the order they were
// measured. With an even count it returns the upper of the two middle values, not their mean: {4,
// 1, 3, 2} sorts to {1, 2, 3, 4} and gives v[2] = 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Processor time of the calling thread (less touched by other processes than the wall
// clock, for the single-threaded kernels).
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Counts only the time the calling thread itself spends in f. Work that f hands to other threads
// would be missing from the result, so this clock goes with solves that get no pool.
template <class F>
double cpu_seconds(F&& f) {
    const double start = thread_seconds();
    f();
    return thread_seconds() - start;
}

// Elapsed time on a monotonic clock, which includes any wait for pool threads. The threaded solves
// therefore need this one rather than cpu_seconds.
template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The system is assembled and factorised once; all timed solves then share that factor and the
// same right-hand side, so they differ only in kernel and thread count. Returns 2 when N is
// missing and 1 when the factorisation fails.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: solve_kernels N [--threads 1,2,4,8] [--rounds R]\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    std::vector<int> thread_counts{1, 2, 4, 8};
    int rounds = 7;
    // Options are read as key and value pairs. A last key without a value is ignored, and so is an
    // unknown key together with its value.
    for (int a = 2; a + 1 < argc; a += 2) {
        const std::string key = argv[a];
        if (key == "--threads") {
            // The given list replaces the default 1, 2, 4, 8 instead of adding to it.
            thread_counts.clear();
            std::stringstream list(argv[a + 1]);
            std::string item;
            while (std::getline(list, item, ',')) {
                thread_counts.push_back(std::atoi(item.c_str()));
            }
        } else if (key == "--rounds") {
            rounds = std::atoi(argv[a + 1]);
        }
    }

    // A constant seed makes repeated runs with the same N build the same grid, so their timings
    // can be compared.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<Eigen::Vector3d> vertices;
    // Vertices are stored row by row, (n + 1) * (n + 1) of them, which gives vertex (i, j) the
    // index j * (n + 1) + i. The faces below rely on this order.
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const double u = static_cast<double>(i) / n - 0.5;
            const double v = static_cast<double>(j) / n - 0.5;
            vertices.emplace_back(i + noise(random), j + noise(random),
                                  n * (0.3 * u * v + 0.1 * u * u) + noise(random));
        }
    }
    std::vector<std::vector<int>> faces;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // Index of the quad's first corner; the others follow around the quad. For n = 2, i =
            // 1, j = 0 this is a = 1 and the face is {1, 2, 5, 4}.
            const int a = j * (n + 1) + i;
            faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    }
    // Each vertex is its own free index, so nothing is held and the system has three unknowns per
    // vertex.
    std::vector<int> free_index(vertices.size());
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        free_index[v] = static_cast<int>(v);
    }
    // The largest requested count sizes both the assembly pool and the factorisation; the smaller
    // counts matter only for the solves.
    const int most = *std::max_element(thread_counts.begin(), thread_counts.end());
    Diff::ThreadPool assembly_pool(most);
    Fast::System system(Fast::make_elements(faces), free_index, vertices, assembly_pool,
                        Fast::make_guard_edges(faces, vertices));
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(vertices.size()));
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = vertices[v];
    }
    Fast::UpperCsc H = system.pattern();
    Eigen::VectorXd g;
    system.assemble(x, 1e-3, Fast::HessianKind::gauss_newton, 1e-12, g, H);
    // A Newton step d solves H d = -g, so the solves are timed on the kind of right-hand side a
    // run has.
    const Eigen::VectorXd rhs = -g;

    Fast::SparseCholesky cholesky(most);
    cholesky.analyse(H);
    if (!cholesky.factorise(H, 0.0)) {
        std::fprintf(stderr, "not positive definite\n");
        return 1;
    }
    // The share of the factor in the top supernodes of each thread count's partition.
    const Fast::SupernodalFactor factor = cholesky.supernodal_factor();
    const Fast::SupernodalTree tree =
        Fast::supernodal_tree(factor.supernodes, factor.super, factor.row_start, factor.rows);
    std::vector<double> top_share;
    std::vector<int> task_counts;
    for (const int t : thread_counts) {
        // The tree does not depend on the thread count, so it is built once and only partitioned
        // again for each count.
        const Fast::TreePartition partition = Fast::partition_tree(tree, t);
        double top = 0.0;
        for (const int s : partition.top) {
            // A supernode counts as a full rectangle of columns times rows: 4 columns with 10 rows
            // add 40. The cast comes first so that the product is formed in double. Dividing by
            // the last value_start turns the sum into a share of the stored factor.
            top += static_cast<double>(factor.super[s + 1] - factor.super[s]) *
                   (factor.row_start[s + 1] - factor.row_start[s]);
        }
        top_share.push_back(top / static_cast<double>(factor.value_start[factor.supernodes]));
        task_counts.push_back(partition.tasks());
    }
    std::vector<std::unique_ptr<Diff::ThreadPool>> pools;
    // The pools are made before the first round so that creating them is not part of a measured
    // solve. pools[t] belongs to thread_counts[t].
    for (const int t : thread_counts) {
        pools.push_back(std::make_unique<Diff::ThreadPool>(t));
    }
    Eigen::VectorXd reference;
    Eigen::VectorXd solution;
    cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::cholmod);
    // This untimed solve gives the solution that the pooled supernodal results are compared with.
    cholesky.solve(rhs, reference);
    cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::supernodal);
    std::vector<double> cholmod_times;
    std::vector<std::vector<double>> supernodal_times(thread_counts.size());
    std::vector<double> cholmod_cpu;
    std::vector<double> supernodal_cpu;
    double largest_difference = 0.0;
    for (int r = 0; r < rounds; ++r) {
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::cholmod);
        cholmod_cpu.push_back(cpu_seconds([&] { cholesky.solve(rhs, solution); }));
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::supernodal);
        // No pool is passed here, which lets the thread clock be compared with the CHOLMOD figure
        // taken just before.
        supernodal_cpu.push_back(cpu_seconds([&] { cholesky.solve(rhs, solution, nullptr); }));
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::cholmod);
        cholmod_times.push_back(seconds([&] { cholesky.solve(rhs, solution); }));
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::supernodal);
        for (std::size_t t = 0; t < thread_counts.size(); ++t) {
            supernodal_times[t].push_back(
                seconds([&] { cholesky.solve(rhs, solution, pools[t].get()); }));
            // Checked outside the timed call, and before the next solve overwrites solution. The
            // maximum runs over all rounds and thread counts.
            largest_difference =
                std::max(largest_difference, (solution - reference).norm() / reference.norm());
        }
    }
    std::printf(
        "@@ {\"n\": %d, \"unknowns\": %d, \"factor_entries\": %.4g, \"ordering\": \"%s\", "
        "\"cholmod_solve\": %.5f",
        n, H.size, cholesky.factor_entries(), cholesky.ordering(), median(cholmod_times));
    // The thread count becomes part of the key, so a count of 4 prints supernodal_solve_4, tasks_4
    // and top_share_4. The JSON object stays open until the last printf closes it.
    for (std::size_t t = 0; t < thread_counts.size(); ++t) {
        std::printf(", \"supernodal_solve_%d\": %.5f, \"tasks_%d\": %d, \"top_share_%d\": %.3f",
                    thread_counts[t], median(supernodal_times[t]), thread_counts[t], task_counts[t],
                    thread_counts[t], top_share[t]);
    }
    // The ratio is taken between the two medians, not as a median of per-round ratios; below 1 the
    // supernodal solve used less processor time.
    std::printf(", \"cholmod_cpu\": %.5f, \"supernodal_cpu\": %.5f, \"cpu_ratio\": %.3f",
                median(cholmod_cpu), median(supernodal_cpu),
                median(supernodal_cpu) / median(cholmod_cpu));
    std::printf(", \"largest_relative_difference\": %.3g}\n", largest_difference);
    return 0;
}
