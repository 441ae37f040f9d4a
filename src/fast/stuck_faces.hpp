// stuck_faces.hpp: the faces that no run can change, found before a run.
//
// stuck_faces        the faces of four or more corners none of whose corners can move in a
//                    way that changes its shape towards planar: every corner is fixed (given,
//                    on a fixed boundary, or a corner that a sliding boundary keeps in
//                    place), or, in a four-cornered face, slides along the boundary only on
//                    the face's own sides (see below).
// unreachable_faces  of those, the faces that miss a target at the given positions: planarity
//                    above `tolerance`, or a diagonal distance above `max_deviation` (0: no
//                    such target). A run cannot bring them within it, so it leaves them out
//                    of its stop test and reports them.
//
// Why a corner sliding on the face's own sides keeps a quad as it is: such a corner moves on
// the line of one of its two sides. Take a quad c0 c1 c2 c3 whose corner c1 slides on its
// sides c0c1 and c1c2 while c0, c2, c3 are held: on the line c0c1 it meets the plane through
// c0, c2, c3 only at c0 (and on the line c1c2 only at c2), where the side would collapse.
// Two sliding corners c1 and c2 (sides c0c1, c1c2 and c2c3 on the boundary, c0 and c3 held)
// keep the coplanarity of the lines c0c1 and c2c3, or of c0, c3 and the line c1c2, or meet
// the plane of the three other points only where a side collapses. A quad with all four sides
// on the boundary is a whole part of the mesh; its sliding corners are counted free. A
// corner that may slide along a boundary edge of another face, or any free corner, lets the
// face move: it is not stuck.
//
// Inputs: vertex positions (model units), faces as vertex index lists in boundary order, the
// fixed vertex indices and the fast engine's Settings (boundary and corner angle; for the
// reference engine pass boundary free, its fixed boundary being fixed vertices). Faces or
// fixed indices out of range give no stuck face (the run reports them). Output: face indices
// in the mesh's numbering, in increasing order.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "fast/settings.hpp"

namespace Fast {

std::vector<int> stuck_faces(const std::vector<Eigen::Vector3d>& vertices,
                             const std::vector<std::vector<int>>& faces,
                             const std::vector<int>& fixed_vertices, const Settings& fast);

std::vector<int> unreachable_faces(const std::vector<Eigen::Vector3d>& vertices,
                                   const std::vector<std::vector<int>>& faces,
                                   const std::vector<int>& fixed_vertices, const Settings& fast,
                                   double tolerance, double max_deviation);

}  // namespace Fast
