#include "linalg/sparse_cholesky.hpp"

#include <cholmod.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_pool.hpp"
#include "diff/diagnostics.hpp"
#include "linalg/supernodal_numeric.hpp"
#include "linalg/supernodal_solve.hpp"
#include "linalg/supernodal_tree.hpp"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);

namespace Fast {
namespace {

// From this many free vertices on, METIS's nested dissection is tried beside AMD.
constexpr int metis_from_vertices = 20000;

// From this many entries of the factor on, solves use the supernodal solve.
constexpr double supernodal_solve_from_entries = 2e6;

// From this many entries of the factor on, the automatic precision is single: 1.5e8 entries
// are 1.2 GB in double, so meshes of about a hundred thousand quads keep double and meshes
// of a million quads, whose double factor alone would take several gigabytes, get single.
constexpr double single_from_entries = 1.5e8;

// OpenBLAS has one thread count for the whole process. A factorisation sets its own and
// puts the process's back when it ends; the lock keeps two runs from mixing their counts
// (which would change their results) and keeps the process's count from being lost.
std::mutex& blas_mutex() {
    static std::mutex mutex;
    return mutex;
}

class BlasThreads {
  public:
    explicit BlasThreads(int threads) : lock_(blas_mutex()), saved_(openblas_get_num_threads()) {
        if (saved_ != threads) {
            openblas_set_num_threads(threads);
        }
    }
    ~BlasThreads() {
        if (openblas_get_num_threads() != saved_) {
            openblas_set_num_threads(saved_);
        }
    }
    BlasThreads(const BlasThreads&) = delete;
    BlasThreads& operator=(const BlasThreads&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
    int saved_;
};

// The graph of the 3 x 3 blocks of a matrix whose unknowns come in threes (3v, 3v + 1,
// 3v + 2) with dense blocks, as System's pattern has them: column v holds the lower block
// neighbours of v and v itself. Empty when the pattern is not of that form.
struct BlockGraph {
    std::vector<int> column_start;
    std::vector<int> row;
};

BlockGraph block_graph(const UpperCsc& matrix) {
    BlockGraph graph;
    if (matrix.size % 3 != 0) {
        return graph;
    }
    const int blocks = matrix.size / 3;
    graph.column_start.reserve(static_cast<std::size_t>(blocks) + 1);
    graph.column_start.push_back(0);
    for (int v = 0; v < blocks; ++v) {
        // The last column of block v holds every row of its blocks.
        const int c = 3 * v + 2;
        const int begin = matrix.column_start[static_cast<std::size_t>(c)];
        const int end = matrix.column_start[static_cast<std::size_t>(c) + 1];
        if ((end - begin) % 3 != 0) {
            return {};
        }
        for (int k = begin; k < end; k += 3) {
            const int r = matrix.row[static_cast<std::size_t>(k)];
            if (r % 3 != 0 || matrix.row[static_cast<std::size_t>(k) + 2] != r + 2) {
                return {};
            }
            graph.row.push_back(r / 3);
        }
        graph.column_start.push_back(static_cast<int>(graph.row.size()));
    }
    return graph;
}

std::atomic<Factoriser>& default_choice() {
    static std::atomic<Factoriser> choice{Factoriser::automatic};
    return choice;
}

// The count to set after a run and the count it replaces (0: nothing deferred).
int deferred_threads = 0;
int deferred_from = 0;

}  // namespace

void set_default_factoriser(Factoriser factoriser) {
    default_choice() = factoriser;
}

Factoriser default_factoriser() {
    return default_choice();
}

void defer_blas_threads(int threads) {
    const std::lock_guard<std::mutex> lock(blas_mutex());
    deferred_threads = std::max(threads, 0);
    deferred_from = openblas_get_num_threads();
}

void apply_deferred_blas_threads() {
    const std::lock_guard<std::mutex> lock(blas_mutex());
    if (deferred_threads > 0 && openblas_get_num_threads() == deferred_from &&
        deferred_threads != deferred_from) {
        openblas_set_num_threads(deferred_threads);
    }
    deferred_threads = 0;
}

struct SparseCholesky::State {
    cholmod_common common;
    cholmod_factor* factor = nullptr;
    cholmod_dense* solution = nullptr;
    cholmod_dense* workspace_y = nullptr;
    cholmod_dense* workspace_e = nullptr;
    int size = -1;
    bool valid = false;  // the factor holds a successful factorisation
    int threads = 1;
    int factor_threads = 1;
    double flops_per_thread = 0.0;
    double flops = 0.0;
    double entries = 0.0;
    const char* ordering = "";
    SolveKernel kernel = SolveKernel::automatic;
    SupernodalSolve supernodal;
    int planned_threads = 0;  // the thread count the supernodal solve is planned for
    Factoriser chosen = Factoriser::automatic;   // as set by the caller
    Factoriser in_use = Factoriser::cholmod;     // for the pattern analysed
    std::unique_ptr<SupernodalNumeric> numeric;  // when in_use is tree
    std::unique_ptr<Diff::ThreadPool> pool;
    Precision precision = Precision::automatic;  // as set by the caller
    bool single = false;                         // for the pattern analysed
    bool simplicial_allowed = false;
    // The single factor's values in CHOLMOD's layout (CHOLMOD's factor then has none).
    std::vector<float> single_values;

    State(int thread_count, double flops_per_blas_thread)
        : threads(std::max(1, thread_count)), flops_per_thread(flops_per_blas_thread) {
        cholmod_start(&common);
        common.print = 0;  // failures are reported by the caller, not printed by CHOLMOD
        common.error_handler = nullptr;
        common.supernodal = CHOLMOD_SUPERNODAL;
        common.final_ll = 1;
        common.quick_return_if_not_posdef = 1;
    }
    ~State() {
        cholmod_free_factor(&factor, &common);
        cholmod_free_dense(&solution, &common);
        cholmod_free_dense(&workspace_y, &common);
        cholmod_free_dense(&workspace_e, &common);
        cholmod_finish(&common);
    }

    // A CHOLMOD view of the matrix: no copy, CHOLMOD only reads it.
    static cholmod_sparse view(const UpperCsc& matrix) {
        cholmod_sparse A;
        std::memset(&A, 0, sizeof(A));
        A.nrow = static_cast<size_t>(matrix.size);
        A.ncol = static_cast<size_t>(matrix.size);
        A.nzmax = matrix.row.size();
        A.p = const_cast<int*>(matrix.column_start.data());
        A.i = const_cast<int*>(matrix.row.data());
        A.x = const_cast<double*>(matrix.value.data());
        A.stype = 1;  // upper triangle stored
        A.itype = CHOLMOD_INT;
        A.xtype = CHOLMOD_REAL;
        A.dtype = CHOLMOD_DOUBLE;
        A.sorted = 1;
        A.packed = 1;
        return A;
    }

    // The symbolic factorisation of A in the order of `block_order` (each block's three
    // unknowns in turn), postordered; nullptr when CHOLMOD fails.
    cholmod_factor* analyse_in_order(cholmod_sparse& A, const std::vector<int>& block_order) {
        return analyse_in_order(A, block_order, common);
    }
    static cholmod_factor* analyse_in_order(cholmod_sparse& A, const std::vector<int>& block_order,
                                            cholmod_common& with) {
        std::vector<int> order(3 * block_order.size());
        for (std::size_t i = 0; i < block_order.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                order[3 * i + static_cast<std::size_t>(c)] = 3 * block_order[i] + c;
            }
        }
        with.nmethods = 1;
        with.method[0].ordering = CHOLMOD_GIVEN;
        with.postorder = 1;
        return cholmod_analyze_p(&A, order.data(), nullptr, 0, &with);
    }

    // Analyses A with AMD's and METIS's orderings of its block graph G and keeps the better.
    void analyse_both(cholmod_sparse& A, cholmod_sparse& G, int blocks);
    // Sets up the factoriser for the pattern just analysed.
    void choose(const UpperCsc& matrix);
    // The numeric factorisation on the supernodal tree; false when not positive definite.
    bool factorise_tree(const UpperCsc& matrix, double shift);
};

SparseCholesky::SparseCholesky(int threads, double flops_per_thread)
    : state_(std::make_unique<State>(threads, flops_per_thread)) {}
SparseCholesky::~SparseCholesky() = default;

void SparseCholesky::allow_simplicial(bool allow) {
    state_->simplicial_allowed = allow;
}

// AMD's ordering and METIS's nested dissection of the block graph G, each with its symbolic
// factorisation, and the one of fewer flops kept (AMD's on a tie). Both are sequential and
// take seconds on a million quads, METIS's several times AMD's: AMD's runs on a thread of
// its own, with a CHOLMOD workspace of its own, while METIS's runs here; where no thread can
// be started, one after the other. Either way the same factor is kept.
void SparseCholesky::State::analyse_both(cholmod_sparse& A, cholmod_sparse& G, int blocks) {
    State& s = *this;
    cholmod_common amd_common;
    cholmod_start(&amd_common);
    amd_common.print = 0;
    amd_common.error_handler = nullptr;
    amd_common.supernodal = s.common.supernodal;
    amd_common.final_ll = s.common.final_ll;
    amd_common.quick_return_if_not_posdef = s.common.quick_return_if_not_posdef;
    cholmod_factor* amd = nullptr;
    double amd_flops = 0.0;
    double amd_entries = 0.0;
    const auto run_amd = [&] {
        std::vector<int> order(static_cast<std::size_t>(blocks));
        if (cholmod_amd(&G, nullptr, 0, order.data(), &amd_common)) {
            amd = State::analyse_in_order(A, order, amd_common);
            amd_flops = amd_common.fl;
            amd_entries = amd_common.lnz;
        }
    };
    std::thread side;
    try {
        side = std::thread(run_amd);
    } catch (const std::system_error&) {
        run_amd();
    }
    cholmod_factor* nested = nullptr;
    {
        std::vector<int> order(static_cast<std::size_t>(blocks));
        if (cholmod_metis(&G, nullptr, 0, 0, order.data(), &s.common)) {
            nested = s.analyse_in_order(A, order);
        }
    }
    const double nested_flops = s.common.fl;
    const double nested_entries = s.common.lnz;
    if (side.joinable()) {
        side.join();
    }
    if (nested != nullptr && (amd == nullptr || nested_flops < amd_flops)) {
        s.factor = nested;
        s.ordering = "metis";
        s.common.fl = nested_flops;
        s.common.lnz = nested_entries;
    } else {
        cholmod_free_factor(&nested, &s.common);
        if (amd != nullptr) {
            // Into the run's own workspace, which frees it at the end.
            s.factor = cholmod_copy_factor(amd, &s.common);
            s.ordering = "amd";
            s.common.fl = amd_flops;
            s.common.lnz = amd_entries;
        }
    }
    cholmod_free_factor(&amd, &amd_common);
    cholmod_finish(&amd_common);
}

void SparseCholesky::analyse(const UpperCsc& matrix, bool nested_dissection) {
    State& s = *state_;
    cholmod_sparse A = State::view(matrix);
    s.valid = false;
    cholmod_free_factor(&s.factor, &s.common);
    s.common.supernodal = s.simplicial_allowed ? CHOLMOD_AUTO : CHOLMOD_SUPERNODAL;
    BlockGraph graph = block_graph(matrix);
    const int blocks = matrix.size / 3;
    if (graph.column_start.empty() || blocks == 0) {
        // Not in blocks of three: CHOLMOD's own choice on the unknowns.
        s.factor = cholmod_analyze(&A, &s.common);
        s.ordering = "amd";
    } else {
        cholmod_sparse G;
        std::memset(&G, 0, sizeof(G));
        G.nrow = static_cast<size_t>(blocks);
        G.ncol = static_cast<size_t>(blocks);
        G.nzmax = graph.row.size();
        G.p = graph.column_start.data();
        G.i = graph.row.data();
        G.stype = 1;
        G.itype = CHOLMOD_INT;
        G.xtype = CHOLMOD_PATTERN;
        G.dtype = CHOLMOD_DOUBLE;
        G.sorted = 1;
        G.packed = 1;
        if (nested_dissection && blocks >= metis_from_vertices) {
            s.analyse_both(A, G, blocks);
        } else {
            std::vector<int> order(static_cast<std::size_t>(blocks));
            if (cholmod_amd(&G, nullptr, 0, order.data(), &s.common)) {
                s.factor = s.analyse_in_order(A, order);
                s.ordering = "amd";
            }
        }
    }
    if (s.factor == nullptr) {
        DIFF_ERROR("Sparse Cholesky analysis failed (CHOLMOD status " << s.common.status << ").");
    }
    s.flops = s.common.fl;
    s.entries = s.common.lnz;
    s.size = matrix.size;
    s.planned_threads = 0;
    s.factor_threads = s.flops_per_thread > 0.0
                           ? static_cast<int>(std::clamp(s.flops / s.flops_per_thread, 1.0,
                                                         static_cast<double>(s.threads)))
                           : s.threads;
    s.choose(matrix);
    // The orderings and the symbolic factorisations leave CHOLMOD's workspace sized for the
    // whole matrix (a few ints and doubles per unknown); what CHOLMOD needs later it
    // allocates again.
    cholmod_free_work(&s.common);
}

void SparseCholesky::State::choose(const UpperCsc& matrix) {
    numeric.reset();
    single = false;
    single_values.clear();
    single_values.shrink_to_fit();
    // Automatic: the tree's, which is faster than CHOLMOD's own on one thread as on several
    // (bench/RESULTS.md); CHOLMOD's only where it chose a simplicial factor.
    in_use = chosen == Factoriser::automatic ? Factoriser::tree : chosen;
    if (in_use == Factoriser::tree && (factor == nullptr || !factor->is_super)) {
        in_use = Factoriser::cholmod;  // CHOLMOD chose a simplicial factor: nothing to share
    }
    if (in_use != Factoriser::tree) {
        return;
    }
    single = precision == Precision::single_precision ||
             (precision == Precision::automatic && entries >= single_from_entries);
    SupernodalLayout layout;
    layout.n = static_cast<int>(factor->n);
    layout.nsuper = static_cast<int>(factor->nsuper);
    layout.super = static_cast<const int*>(factor->super);
    layout.pi = static_cast<const int*>(factor->pi);
    layout.px = static_cast<const int*>(factor->px);
    layout.rows = static_cast<const int*>(factor->s);
    layout.perm = static_cast<const int*>(factor->Perm);
    // As many threads as the factor's flops call for (see factor_threads).
    numeric = std::make_unique<SupernodalNumeric>(layout, matrix, factor_threads);
    if (pool == nullptr || pool->size() != factor_threads) {
        pool = std::make_unique<Diff::ThreadPool>(factor_threads);
    }
}

bool SparseCholesky::State::factorise_tree(const UpperCsc& matrix, double shift) {
    if (single) {
        // Our own float values in CHOLMOD's layout; CHOLMOD's factor stays symbolic.
        single_values.resize(
            static_cast<std::size_t>(static_cast<const int*>(factor->px)[factor->nsuper]));
        bool ok = false;
        {
            const BlasThreads blas(1);
            ok = numeric->factorise(matrix, shift, single_values.data(), *pool);
        }
        factor->minor = ok ? factor->n : static_cast<size_t>(numeric->failed_column());
        return ok;
    }
    if (factor->xtype == CHOLMOD_PATTERN) {
        // The numeric part of the supernodal LL' factor, as CHOLMOD's own factorisation
        // allocates it.
        if (!cholmod_change_factor(CHOLMOD_REAL, 1, 1, 1, 1, factor, &common)) {
            DIFF_ERROR("Sparse Cholesky could not allocate the factor (CHOLMOD status "
                       << common.status << ").");
        }
    }
    DIFF_ASSERT(factor->is_super && factor->is_ll && factor->xtype == CHOLMOD_REAL &&
                factor->x != nullptr);
    bool ok = false;
    {
        // Each thread's dense kernels on one OpenBLAS thread.
        const BlasThreads blas(1);
        ok = numeric->factorise(matrix, shift, static_cast<double*>(factor->x), *pool);
    }
    factor->minor = ok ? factor->n : static_cast<size_t>(numeric->failed_column());
    return ok;
}

bool SparseCholesky::factorise(const UpperCsc& matrix, double shift) {
    State& s = *state_;
    DIFF_ASSERT_EQ(matrix.size, s.size);
    // The factor is overwritten in place: from here on it holds no usable factorisation
    // until this attempt has succeeded.
    s.valid = false;
    if (s.in_use == Factoriser::tree && s.numeric->same_pattern(matrix)) {
        s.valid = s.factorise_tree(matrix, shift);
        return s.valid;
    }
    if (s.single) {
        use_double();  // a matrix of another pattern: CHOLMOD's factorisation, in double
    }
    cholmod_sparse A = State::view(matrix);
    double beta[2] = {shift, 0.0};
    int ok = 0;
    {
        // A simplicial factorisation calls no BLAS: OpenBLAS's thread count is left alone.
        std::optional<BlasThreads> blas;
        if (s.factor->is_super) {
            blas.emplace(s.factor_threads);
        }
        ok = cholmod_factorize_p(&A, beta, nullptr, 0, s.factor, &s.common);
    }
    if (s.common.status == CHOLMOD_NOT_POSDEF) {
        return false;
    }
    if (ok == 0 || s.common.status < CHOLMOD_OK) {
        DIFF_ERROR("Sparse Cholesky factorisation failed (CHOLMOD status " << s.common.status
                                                                           << ").");
    }
    s.valid = true;
    return true;
}

bool SparseCholesky::valid() const {
    return state_->valid;
}

SupernodalFactor SparseCholesky::supernodal_factor() const {
    const State& s = *state_;
    if (!s.valid || s.factor == nullptr || !s.factor->is_super || s.factor->n == 0) {
        return {};
    }
    if (!s.single && (!s.factor->is_ll || s.factor->xtype != CHOLMOD_REAL)) {
        return {};
    }
    const cholmod_factor& L = *s.factor;
    return {static_cast<int>(L.n),
            static_cast<int>(L.nsuper),
            static_cast<const int*>(L.super),
            static_cast<const int*>(L.pi),
            static_cast<const int*>(L.px),
            static_cast<const int*>(L.s),
            s.single ? nullptr : static_cast<const double*>(L.x),
            static_cast<const int*>(L.Perm),
            s.single ? s.single_values.data() : nullptr};
}

void SparseCholesky::set_solve_kernel(SolveKernel kernel) {
    state_->kernel = kernel;
}

void SparseCholesky::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& solution,
                           Diff::ThreadPool* pool) {
    State& s = *state_;
    DIFF_ASSERT_EQ(rhs.size(), static_cast<Eigen::Index>(s.size));
    if (!s.valid) {
        DIFF_ERROR(
            "Sparse Cholesky solve without a successful factorisation: the last "
            "attempt failed, or none was made.");
    }
    solution.resize(rhs.size());
    const SupernodalFactor view = supernodal_factor();
    // From a few million entries of the factor on, the supernodal solve on any pool (faster
    // than CHOLMOD's on several threads), and on one thread too, where CHOLMOD's is a little
    // faster, so that the solutions have the same bits on every thread count. Below that,
    // threads cost more than they save: CHOLMOD's, on every thread count.
    // A single factor has no values CHOLMOD could solve with: the supernodal solve always.
    const bool large = s.entries >= supernodal_solve_from_entries;
    if (view.n > 0 && (s.single || s.kernel == SolveKernel::supernodal ||
                       (s.kernel == SolveKernel::automatic && large))) {
        const int threads = pool != nullptr ? pool->size() : 1;
        if (s.planned_threads != threads) {
            // Subtrees of the supernodal tree for the threads (one task of everything for
            // one thread).
            std::vector<int> task_of;
            if (threads > 1) {
                task_of = partition_tree(supernodal_tree(view.supernodes, view.super,
                                                         view.row_start, view.rows),
                                         threads)
                              .task_of;
            }
            s.supernodal.plan(view, task_of);
            s.planned_threads = threads;
        }
        s.supernodal.solve(view, rhs.data(), solution.data(), pool);
        return;
    }
    cholmod_dense b;
    std::memset(&b, 0, sizeof(b));
    b.nrow = static_cast<size_t>(rhs.size());
    b.ncol = 1;
    b.nzmax = static_cast<size_t>(rhs.size());
    b.d = static_cast<size_t>(rhs.size());
    b.x = const_cast<double*>(rhs.data());
    b.xtype = CHOLMOD_REAL;
    b.dtype = CHOLMOD_DOUBLE;
    int ok = 0;
    {
        // One right-hand side: the triangular solves gain nothing from BLAS threads (and a
        // simplicial solve calls no BLAS).
        std::optional<BlasThreads> blas;
        if (s.factor->is_super) {
            blas.emplace(1);
        }
        ok = cholmod_solve2(CHOLMOD_A, s.factor, &b, nullptr, &s.solution, nullptr, &s.workspace_y,
                            &s.workspace_e, &s.common);
    }
    if (ok == 0) {
        DIFF_ERROR("Sparse Cholesky solve failed (CHOLMOD status " << s.common.status << ").");
    }
    std::memcpy(solution.data(), s.solution->x, sizeof(double) * static_cast<size_t>(rhs.size()));
}

double SparseCholesky::factor_entries() const {
    return state_->entries;
}

double SparseCholesky::factor_flops() const {
    return state_->flops;
}

double SparseCholesky::critical_flops() const {
    return state_->numeric != nullptr ? state_->numeric->work().critical : 0.0;
}

const char* SparseCholesky::ordering() const {
    return state_->ordering;
}

int SparseCholesky::factor_threads() const {
    return state_->factor_threads;
}

void SparseCholesky::set_precision(Precision precision) {
    state_->precision = precision;
}

bool SparseCholesky::single() const {
    return state_->single;
}

void SparseCholesky::use_double() {
    State& s = *state_;
    if (s.single) {
        s.single = false;
        s.valid = false;
        s.single_values.clear();
        s.single_values.shrink_to_fit();
    }
}

void SparseCholesky::set_factoriser(Factoriser factoriser) {
    state_->chosen = factoriser;
}

Factoriser SparseCholesky::factoriser() const {
    return state_->in_use;
}

Eigen::Map<const Eigen::VectorXd> SparseCholesky::factor_values() const {
    const State& s = *state_;
    if (!s.valid || !s.factor->is_super || s.single) {
        return {nullptr, 0};
    }
    return {static_cast<const double*>(s.factor->x), static_cast<Eigen::Index>(s.factor->xsize)};
}

Eigen::Map<const Eigen::VectorXf> SparseCholesky::single_factor_values() const {
    const State& s = *state_;
    if (!s.valid || !s.single) {
        return {nullptr, 0};
    }
    return {s.single_values.data(), static_cast<Eigen::Index>(s.single_values.size())};
}

}  // namespace Fast
