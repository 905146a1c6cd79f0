#pragma once
// A reference set of points turned into a field of coincidence weights on a square lattice, so
// that the coincidences of a whole set of targets with it, for a trial shift, are one lookup per
// target instead of a visit to every reference point near it.
//
// Node (i, j) lies at origin + (i, j) * pitch, the origin being (the smallest x, the smallest y) of
// the points it is made for less radius + 3 * pitch, and holds sum_r w_r K(node - r) over the reference
// points r (weights w_r), K(d) = 1 - |d|^2 / radius^2 within the radius and 0 beyond: the kernel
// is sampled exactly at the nodes, and between nodes the field is the bilinear interpolation of
// its four corners. Nodes are kept in tiles of 8 x 8 that exist only where some point's kernel
// reaches (the field is 0 elsewhere), each 64 floats, rows of 8.

#include "core/Vector.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace pinpoint {

// The field's 4 x 4 nodes around each of a set of targets shifted by (sx, sy): enough to sum the
// field over the targets at shifts within (1 - stencil step) pitches of it along each axis,
// reading them in order instead of looking the nodes up again.
struct FieldSamples {
  double sx = 0, sy = 0;      // the shift they were taken at
  std::vector<float> blocks;  // 16 per target: nodes b - 1 .. b + 2 per axis, rows of 4
  std::vector<float> fx, fy;  // per target: its position less node b at that shift, in nodes

  // Whether the stencil at (x, y) with this step can be summed from them.
  bool Cover(double x, double y, double step, double pitch) const {
    return !fx.empty() && std::abs(x - sx) + step <= 0.999 * pitch && std::abs(y - sy) + step <= 0.999 * pitch;
  }
  // The sum over targets [begin, end) of the field at target - shift for the shifts (x + i * step,
  // y + j * step), i, j in {-1, 0, 1}, into out[(j + 1) * 3 + i + 1]; Cover must hold.
  void Stencil(int begin, int end, double pitch, double x, double y, double step, double out[9]) const;
};

class CoincidenceField {
 public:
  // The lattice and its tiles for the union of the given point sets (each point's kernel box);
  // the weights are all zero until Add. pitch and radius positive and finite, pitch at least a
  // quarter of the radius. Copies share the
  // lattice and tiles and have weights of their own.
  CoincidenceField(const std::vector<const std::vector<float2>*>& sets, double pitch, double radius);

  // Adds weight * K(node - r) at the nodes within the radius of every point r (which must lie
  // inside the lattice: points of the sets it was made for). Parallel over rows of tiles.
  void Add(const std::vector<float2>& points, float weight);
  // This field's weights plus `scale` times another's of the same lattice (a copy of this field
  // or of one it was copied from).
  void AddField(const CoincidenceField& other, float scale);
  // This field's weights become `total`'s less its own (`total` of the same lattice).
  void SubtractFrom(const CoincidenceField& total);

  double Pitch() const { return pitch_; }
  double Radius() const { return radius_; }
  double OriginX() const { return layout_->x0; }
  double OriginY() const { return layout_->y0; }
  size_t Bytes() const { return data_.size() * sizeof(float); }  // of its weights
  // The field at a position (bilinear between nodes; 0 outside the tiles).
  double Value(double x, double y) const;
  // The samples of targets [begin, end) at shift (sx, sy) into entries [begin, end) of `out`
  // (sized for all targets, its shift set, by the caller).
  void Sample(const float2* targets, int begin, int end, double sx, double sy, FieldSamples& out) const;
  // The sum over targets of the field at target - (cx + kx * pitch, cy + ky * pitch) for kx, ky in
  // [-g, g], into out[(ky + g) * (2g + 1) + kx + g] (added to what is there). Targets begin,
  // begin + stride, ... below end.
  void Lattice(const float2* targets, int begin, int end, int stride, double cx, double cy, int g,
               double* out) const;

 private:
  static constexpr int kTile = 8, kTileSize = kTile * kTile;
  // Node (ix, iy)'s value as stored in its own tile (0 when absent).
  float Node(int64_t ix, int64_t iy) const;

  // The lattice and its tiles, shared by copies of a field (which differ in their weights only).
  struct Layout {
    double pitch = 1, radius = 1, x0 = 0, y0 = 0;
    int64_t tilesX = 0, tilesY = 0;
    std::vector<int> dense;                    // tile grid -> tile, when it is small enough
    std::unordered_map<uint64_t, int> sparse;  // otherwise
    std::vector<int64_t> tileX, tileY;         // per tile: its place in the tile grid
  };
  int TileAt(int64_t tx, int64_t ty) const {
    const Layout& l = *layout_;
    if (tx < 0 || ty < 0 || tx >= l.tilesX || ty >= l.tilesY) return -1;
    if (!l.dense.empty()) return l.dense[size_t(ty) * size_t(l.tilesX) + size_t(tx)];
    const auto it = l.sparse.find(uint64_t(ty) * uint64_t(l.tilesX) + uint64_t(tx));
    return it == l.sparse.end() ? -1 : it->second;
  }

  std::shared_ptr<const Layout> layout_;
  double pitch_ = 1, radius_ = 1;
  std::vector<float> data_;  // kTileSize values per tile, rows of kTile
};

}  // namespace pinpoint
