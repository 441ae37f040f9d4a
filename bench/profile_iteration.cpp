// Per-phase profile of the Newton iterations of a planarization run.
//
// Reads a polygon mesh (plain OBJ: "v x y z" and "f a b c ..." lines, 1-based),
// prepares it as a run with the default settings does (shortest edge scaled to
// 1, quad windows, no fixed vertex), builds the same objective from the public
// Diff headers and the energy closures, and takes the first Newton iterations
// of round 0. Each phase of an iteration is timed on its own with
// std::chrono::steady_clock:
//
//   element evaluation with projection (per term; includes the scatter of the
//   element blocks into the triplet list), the sparse H from the triplets, the
//   reduced product B^T H B + w I, the numeric LDLT factorisation, the solve,
//   the line search and the energy evaluation of the improvement test.
//
// The symbolic analysis is done once per run and is reported apart. The
// program prints one line "@@ {json}" with the median of every phase over the
// iterations taken.
//
// Usage: profile_iteration MESH.obj [ITERATIONS]

#include <Eigen/Sparse>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/helpers.hpp"
#include "diff/line_search.hpp"
#include "diff/newton_direction.hpp"
#include "diff/scalar_function.hpp"
#include "module/energies.hpp"
#include "module/quadlevel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Mesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

Mesh read_obj(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    Mesh mesh;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "v") {
            Eigen::Vector3d p;
            ls >> p.x() >> p.y() >> p.z();
            mesh.vertices.push_back(p);
        } else if (tag == "f") {
            std::vector<int> face;
            std::string token;
            while (ls >> token) {
                const int index = std::stoi(token.substr(0, token.find('/')));
                face.push_back(index > 0 ? index - 1
                                         : static_cast<int>(mesh.vertices.size()) + index);
            }
            mesh.faces.push_back(face);
        }
    }
    return mesh;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream os;
    os.precision(6);
    os << value;
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: profile_iteration MESH.obj [ITERATIONS]\n";
        return 2;
    }
    const int max_iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        const Mesh mesh = read_obj(argv[1]);
        const Quadlevel::QuadlevelSettings settings;  // the defaults of a run
        const int n = static_cast<int>(mesh.vertices.size());

        // Mesh preparation as in a run: windows of four consecutive corners,
        // shortest edge of the faces with more than three corners scaled to 1.
        const auto setup_start = Clock::now();
        std::vector<Eigen::Vector4i> quad_windows;
        double shortest = std::numeric_limits<double>::infinity();
        for (const auto& f : mesh.faces) {
            const int l = static_cast<int>(f.size());
            if (l <= 3) {
                continue;
            }
            for (int i = 0; i < l; ++i) {
                quad_windows.emplace_back(f[i], f[(i + 1) % l], f[(i + 2) % l], f[(i + 3) % l]);
                shortest = std::min(shortest,
                                    (mesh.vertices[f[i]] - mesh.vertices[f[(i + 1) % l]]).norm());
            }
        }
        if (quad_windows.empty() || !(shortest > 1e-16)) {
            throw std::runtime_error(
                "mesh has no face of four or more corners, or a zero-length edge");
        }
        const int W = static_cast<int>(quad_windows.size());
        const double scale_factor = 1.0 / shortest;
        std::vector<Eigen::Vector3d> rest_positions;
        rest_positions.reserve(n);
        for (const auto& p : mesh.vertices) {
            rest_positions.push_back(scale_factor * p);
        }
        Eigen::SparseMatrix<double> B(3 * n, 3 * n);
        B.setIdentity();

        double current_closeness_weight = settings.closeness_weight;
        Diff::ScalarFunction<3, double, int64_t> objective(Diff::range(n));
        objective.add_term<1>(Diff::range(n), Quadlevel::make_closeness_energy(
                                                  rest_positions, current_closeness_weight, n));
        objective.add_term<4>(Diff::range(W), Quadlevel::make_planarity_energy(quad_windows, W));
        Eigen::VectorXd x = objective.x_from_data([&](int64_t h) { return rest_positions[h]; });
        const double setup_s = seconds_since(setup_start);

        const int m = static_cast<int>(B.cols());
        Eigen::SparseMatrix<double> I(m, m);
        I.setIdentity();
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>>
            ldlt;

        std::map<std::string, std::vector<double>> phases;
        const char* term_names[] = {"element evaluation + projection: closeness",
                                    "element evaluation + projection: planarity"};
        double analyze_s = 0.0;
        double whole_eval_s = std::numeric_limits<double>::quiet_NaN();
        double whole_direction_s = std::numeric_limits<double>::quiet_NaN();
        double direction_difference = std::numeric_limits<double>::quiet_NaN();
        size_t triplet_count = 0;
        int64_t nonzeros_H = 0;
        std::vector<double> trials;
        std::vector<double> unprojected;  // per term, first iteration
        int taken = 0;

        for (int it = 0; it < max_iterations; ++it) {
            double f = 0.0;
            Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
            std::vector<Eigen::Triplet<double, int>> triplets;
            for (size_t t = 0; t < objective.terms.size(); ++t) {
                const auto start = Clock::now();
                objective.terms[t]->eval_with_derivatives_add(x, f, g, triplets, true,
                                                              settings.projection_eps);
                phases[t < 2 ? term_names[t] : "element evaluation + projection: other"].push_back(
                    seconds_since(start));
            }
            auto start = Clock::now();
            Eigen::SparseMatrix<double> H(x.size(), x.size());
            H.setFromTriplets(triplets.begin(), triplets.end());
            phases["sparse H from triplets"].push_back(seconds_since(start));
            triplet_count = triplets.size();
            nonzeros_H = H.nonZeros();
            triplets.clear();
            triplets.shrink_to_fit();

            start = Clock::now();
            Eigen::SparseMatrix<double> H_r = B.transpose() * H * B + settings.w_identity * I;
            phases["reduced product BᵀHB + w·I"].push_back(seconds_since(start));

            if (it == 0) {
                start = Clock::now();
                ldlt.analyzePattern(H_r);
                analyze_s = seconds_since(start);
            }
            start = Clock::now();
            ldlt.factorize(H_r);
            phases["numeric factorisation (LDLT)"].push_back(seconds_since(start));
            if (ldlt.info() != Eigen::Success) {
                throw std::runtime_error("factorisation failed");
            }
            start = Clock::now();
            const Eigen::VectorXd rhs = -(B.transpose() * g);
            const Eigen::VectorXd y = ldlt.solve(rhs);
            const Eigen::VectorXd d = B * y;
            phases["solve"].push_back(seconds_since(start));

            if (it == 0) {
                // The element pass once more without the Hessian projection, to tell the
                // cost of evaluating the elements from that of projecting their Hessians.
                for (size_t t = 0; t < objective.terms.size(); ++t) {
                    double f_plain = 0.0;
                    Eigen::VectorXd g_plain = Eigen::VectorXd::Zero(x.size());
                    std::vector<Eigen::Triplet<double, int>> plain_triplets;
                    start = Clock::now();
                    objective.terms[t]->eval_with_derivatives_add(
                        x, f_plain, g_plain, plain_triplets, false, settings.projection_eps);
                    unprojected.push_back(seconds_since(start));
                }
                // The same work as the run does it, for comparison with the split phases.
                start = Clock::now();
                const auto whole = objective.eval_with_hessian_proj(x, settings.projection_eps);
                whole_eval_s = seconds_since(start);
                Diff::ReducedSystemSolver solver;
                const Eigen::VectorXd d_run = Diff::newton_direction_reduced_basis(
                    std::get<1>(whole), std::get<2>(whole), B, solver, settings.w_identity);
                start = Clock::now();
                Diff::newton_direction_reduced_basis(std::get<1>(whole), std::get<2>(whole), B,
                                                     solver, settings.w_identity);
                whole_direction_s = seconds_since(start);
                direction_difference = (d_run - d).cwiseAbs().maxCoeff();
            }

            const double decrement = -0.5 * d.dot(g);
            if (settings.convergence_eps > decrement) {
                break;  // the run would stop this round here
            }
            start = Clock::now();
            Eigen::VectorXd x_new = Diff::line_search(x, d, f, g, objective, 1.0, 0.8, 128, 1e-4);
            phases["line search"].push_back(seconds_since(start));
            const double dd = d.squaredNorm();
            const double step = dd > 0 ? (x_new - x).dot(d) / dd : 0.0;
            trials.push_back(step > 0 ? std::round(std::log(step) / std::log(0.8)) + 1 : 128);

            start = Clock::now();
            const double f_new = objective.eval(x_new);
            phases["improvement test (eval)"].push_back(seconds_since(start));
            ++taken;
            const bool unchanged = (x_new.array() == x.array()).all();
            x = std::move(x_new);
            if (unchanged || settings.convergence_eps > std::abs(f - f_new)) {
                break;
            }
        }

        std::ostringstream js;
        js << "{\"phases\": {";
        const char* order[] = {term_names[0],
                               term_names[1],
                               "element evaluation + projection: other",
                               "sparse H from triplets",
                               "reduced product BᵀHB + w·I",
                               "numeric factorisation (LDLT)",
                               "solve",
                               "line search",
                               "improvement test (eval)"};
        bool first = true;
        for (const char* name : order) {
            const auto found = phases.find(name);
            if (found == phases.end()) {
                continue;
            }
            js << (first ? "" : ", ") << "\"" << name
               << "\": " << json_number(median(found->second));
            first = false;
        }
        js << "}, \"once\": {\"objective setup\": " << json_number(setup_s)
           << ", \"symbolic analysis (AMD ordering)\": " << json_number(analyze_s) << "}"
           << ", \"check\": {\"eval_with_hessian_proj_s\": " << json_number(whole_eval_s)
           << ", \"newton_direction_reduced_basis_s\": " << json_number(whole_direction_s)
           << ", \"max_direction_difference\": " << json_number(direction_difference);
        for (size_t t = 0; t < unprojected.size() && t < 2; ++t) {
            js << ", \"without_projection_s_" << (t == 0 ? "closeness" : "planarity")
               << "\": " << json_number(unprojected[t]);
        }
        js << "}"
           << ", \"iterations\": " << taken << ", \"variables\": " << 3 * n
           << ", \"windows\": " << W << ", \"triplets\": " << triplet_count
           << ", \"nonzeros_H\": " << nonzeros_H
           << ", \"line_search_trials\": " << json_number(median(trials)) << "}";
        std::cout << "@@ " << js.str() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "profile_iteration: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
