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
// reaches (the field is 0 elsewhere), each stored with two more columns and rows copied from its
// neighbours, so that the 3 x 3 nodes a stencil of three positions within one node needs are one
// tile's.

#include "core/Vector.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace pinpoint {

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
  // The copies of the tiles' borders; after the last Add and before any lookup.
  void Seal();

  double Pitch() const { return pitch_; }
  double Radius() const { return radius_; }
  double OriginX() const { return layout_->x0; }
  double OriginY() const { return layout_->y0; }
  size_t Bytes() const { return data_.size() * sizeof(float); }  // of its weights
  // The field at a position (bilinear between nodes; 0 outside the tiles).
  double Value(double x, double y) const;
  // The sum over targets of the field at target - shift for the shifts (sx + i * step, sy + j *
  // step), i, j in {-1, 0, 1}, step in (0, pitch / 2], into out[(j + 1) * 3 + i + 1]. Targets
  // [begin, end).
  void Stencil(const float2* targets, int begin, int end, double sx, double sy, double step, double out[9]) const;
  // The sum over targets of the field at target - (cx + kx * pitch, cy + ky * pitch) for kx, ky in
  // [-g, g], into out[(ky + g) * (2g + 1) + kx + g] (added to what is there). Targets begin,
  // begin + stride, ... below end.
  void Lattice(const float2* targets, int begin, int end, int stride, double cx, double cy, int g,
               double* out) const;

 private:
  static constexpr int kTile = 8, kStored = kTile + 2, kTileSize = kStored * kStored;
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
  std::vector<float> data_;  // kTileSize values per tile, rows of kStored
};

}  // namespace pinpoint
