#include "analysis/CoincidenceField.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pinpoint {

namespace {

// Tile grids up to this many places get a dense index (64 MB at most); larger ones a hash map.
constexpr int64_t kMaxDense = int64_t(1) << 24;
// Points handled by one task when points are sorted or targets summed.
constexpr int kPointChunk = 8192;

inline int64_t FloorToInt(double v) { return int64_t(std::floor(v)); }
// Floor and ceiling of a value known to be non-negative, without the library calls.
inline int64_t FloorOf(double v) { return int64_t(v); }
inline int64_t CeilOf(double v) {
  const int64_t c = int64_t(v);
  return c + (double(c) < v);
}

}  // namespace

CoincidenceField::CoincidenceField(const std::vector<const std::vector<float2>*>& sets, double pitch,
                                   double radius)
    : pitch_(pitch), radius_(radius) {
  RequirePositiveFinite(pitch, "pitch");
  RequirePositiveFinite(radius, "radius");
  // (A kernel's run of nodes then spans at most two tiles.)
  if (pitch < radius / 4)
    throw std::invalid_argument(SPrintf("coincidence field: pitch %g is below a quarter of the radius %g", pitch, radius));
  auto layout = std::make_shared<Layout>();
  Layout& l = *layout;
  l.pitch = pitch, l.radius = radius;
  // The points' bounds, in parallel over chunks (min and max: the same in any order).
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const std::vector<float2>* set : sets) {
    const int chunks = int((set->size() + kPointChunk - 1) / kPointChunk);
    std::vector<float> bounds(size_t(chunks) * 4);
    detail::HostParallelFor(chunks, [&](int c) {
      float a = INFINITY, b = INFINITY, e = -INFINITY, f = -INFINITY;
      const size_t end = std::min(set->size(), size_t(c + 1) * kPointChunk);
      for (size_t k = size_t(c) * kPointChunk; k < end; ++k) {
        const float2 p = (*set)[k];
        a = std::min(a, p.x), e = std::max(e, p.x), b = std::min(b, p.y), f = std::max(f, p.y);
      }
      bounds[size_t(c) * 4] = a, bounds[size_t(c) * 4 + 1] = b, bounds[size_t(c) * 4 + 2] = e, bounds[size_t(c) * 4 + 3] = f;
    });
    for (int c = 0; c < chunks; ++c) {
      x0 = std::min(x0, double(bounds[size_t(c) * 4])), y0 = std::min(y0, double(bounds[size_t(c) * 4 + 1]));
      x1 = std::max(x1, double(bounds[size_t(c) * 4 + 2])), y1 = std::max(y1, double(bounds[size_t(c) * 4 + 3]));
    }
  }
  if (!(x0 <= x1)) x0 = x1 = y0 = y1 = 0;
  // Margins: the kernel's reach and the two nodes a stencil's block takes beyond its base node.
  const double margin = radius + 3 * pitch;
  l.x0 = x0 - margin, l.y0 = y0 - margin;
  const double nodesX = std::ceil((x1 - x0 + 2 * margin) / pitch) + 1;
  const double nodesY = std::ceil((y1 - y0 + 2 * margin) / pitch) + 1;
  if (!(nodesX < 1e15 && nodesY < 1e15))
    throw std::invalid_argument("coincidence field: the points span too many radii");
  l.tilesX = int64_t(nodesX) / kTile + 1, l.tilesY = int64_t(nodesY) / kTile + 1;
  const bool dense = double(l.tilesX) * double(l.tilesY) <= double(kMaxDense);

  // The tiles of every node a kernel reaches.
  const double reach = radius / pitch;
  auto forTiles = [&](const float2& p, auto&& mark) {
    const double u = (p.x - l.x0) / pitch, v = (p.y - l.y0) / pitch;
    // (Within the margins: non-negative.)
    const int64_t tx0 = FloorOf(u - reach) / kTile, tx1 = FloorOf(u + reach) / kTile;
    const int64_t ty0 = FloorOf(v - reach) / kTile, ty1 = FloorOf(v + reach) / kTile;
    for (int64_t ty = std::max<int64_t>(ty0, 0); ty <= std::min(ty1, l.tilesY - 1); ++ty)
      for (int64_t tx = std::max<int64_t>(tx0, 0); tx <= std::min(tx1, l.tilesX - 1); ++tx) mark(tx, ty);
  };
  if (dense) {
    const size_t places = size_t(l.tilesX) * size_t(l.tilesY);
    std::unique_ptr<std::atomic<unsigned char>[]> used(new std::atomic<unsigned char>[places]());
    for (const std::vector<float2>* set : sets) {
      const int chunks = int((set->size() + kPointChunk - 1) / kPointChunk);
      detail::HostParallelFor(chunks, [&](int c) {
        const size_t end = std::min(set->size(), size_t(c + 1) * kPointChunk);
        for (size_t k = size_t(c) * kPointChunk; k < end; ++k)
          forTiles((*set)[k], [&](int64_t tx, int64_t ty) {
            // (Read first: most tiles are marked already, and a line that every thread only reads
            // stays in every cache, where a store would take it from the others.)
            std::atomic<unsigned char>& flag = used[size_t(ty) * size_t(l.tilesX) + size_t(tx)];
            if (!flag.load(std::memory_order_relaxed)) flag.store(1, std::memory_order_relaxed);
          });
      });
    }
    // Tiles numbered in the order of their places: counted per block of places, then numbered
    // from each block's first number, in parallel.
    constexpr size_t kBlock = size_t(1) << 16;
    const int blocks = int((places + kBlock - 1) / kBlock);
    std::vector<int> firstOf(size_t(blocks) + 1, 0);
    detail::HostParallelFor(blocks, [&](int b) {
      int count = 0;
      for (size_t k = size_t(b) * kBlock; k < std::min(places, size_t(b + 1) * kBlock); ++k)
        count += used[k].load(std::memory_order_relaxed) != 0;
      firstOf[size_t(b) + 1] = count;
    });
    for (int b = 0; b < blocks; ++b) firstOf[size_t(b) + 1] += firstOf[size_t(b)];
    l.dense.resize(places);
    l.tileX.resize(size_t(firstOf[size_t(blocks)])), l.tileY.resize(size_t(firstOf[size_t(blocks)]));
    detail::HostParallelFor(blocks, [&](int b) {
      int at = firstOf[size_t(b)];
      for (size_t k = size_t(b) * kBlock; k < std::min(places, size_t(b + 1) * kBlock); ++k)
        if (used[k].load(std::memory_order_relaxed)) {
          l.dense[k] = at;
          l.tileX[size_t(at)] = int64_t(k % size_t(l.tilesX)), l.tileY[size_t(at)] = int64_t(k / size_t(l.tilesX));
          ++at;
        } else {
          l.dense[k] = -1;
        }
    });
  } else {
    std::vector<uint64_t> keys;
    for (const std::vector<float2>* set : sets)
      for (const float2& p : *set)
        forTiles(p, [&](int64_t tx, int64_t ty) { keys.push_back(uint64_t(ty) * uint64_t(l.tilesX) + uint64_t(tx)); });
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (uint64_t key : keys) {
      l.sparse.emplace(key, int(l.tileX.size()));
      l.tileX.push_back(int64_t(key % uint64_t(l.tilesX))), l.tileY.push_back(int64_t(key / uint64_t(l.tilesX)));
    }
  }
  if (l.tileX.size() > size_t(INT32_MAX) / kTileSize)
    throw std::invalid_argument("coincidence field: too many tiles for the points' spread");
  data_.assign(l.tileX.size() * kTileSize, 0.0f);
  layout_ = std::move(layout);
}

void CoincidenceField::Add(const std::vector<float2>& points, float weight) {
  const Layout& l = *layout_;
  const double reach = radius_ / pitch_, inverse2 = 1 / (reach * reach);
  // The points by tile row of their own node, so that each task writes the nodes of one row of
  // tiles, reading the points of the rows within the kernel's reach of it.
  const int64_t rows = l.tilesY;
  const int chunks = int((points.size() + kPointChunk - 1) / kPointChunk);
  std::vector<int64_t> rowOf(points.size());
  std::vector<std::vector<int>> counts(size_t(chunks), std::vector<int>(size_t(rows) + 1, 0));
  detail::HostParallelFor(chunks, [&](int c) {
    const size_t end = std::min(points.size(), size_t(c + 1) * kPointChunk);
    for (size_t k = size_t(c) * kPointChunk; k < end; ++k) {
      const int64_t row = std::clamp<int64_t>(FloorOf((points[k].y - l.y0) / pitch_) / kTile, 0, rows - 1);
      rowOf[k] = row;
      ++counts[c][size_t(row)];
    }
  });
  std::vector<int> start(size_t(rows) + 1, 0);
  {
    int at = 0;
    for (int64_t r = 0; r < rows; ++r) {
      start[size_t(r)] = at;
      for (int c = 0; c < chunks; ++c) {
        const int n = counts[c][size_t(r)];
        counts[c][size_t(r)] = at;
        at += n;
      }
    }
    start[size_t(rows)] = at;
  }
  std::vector<float2> sorted(points.size());
  detail::HostParallelFor(chunks, [&](int c) {
    const size_t end = std::min(points.size(), size_t(c + 1) * kPointChunk);
    for (size_t k = size_t(c) * kPointChunk; k < end; ++k) sorted[size_t(counts[c][size_t(rowOf[k])]++)] = points[k];
  });
  // (A point's kernel rows lie within reach of its own node row: within that many tile rows.)
  const int64_t rowReach = int64_t(std::ceil(reach / kTile));
  // Rows with points nearby only.
  std::vector<int> busy;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t a = std::max<int64_t>(r - rowReach, 0), b = std::min(r + rowReach, rows - 1);
    if (start[size_t(b) + 1] > start[size_t(a)]) busy.push_back(int(r));
  }
  detail::HostParallelFor(int(busy.size()), [&](int task) {
    const int64_t row = busy[size_t(task)];
    const int64_t firstNode = row * kTile, lastNode = firstNode + kTile - 1;
    const int64_t a = std::max<int64_t>(row - rowReach, 0), b = std::min(row + rowReach, rows - 1);
    // The task's points (those whose kernel reaches its rows) by column of tiles, so that the
    // tiles it writes stay in the cache.
    std::vector<int> mine, column;
    std::vector<int> first(size_t(l.tilesX) + 1, 0);
    for (int k = start[size_t(a)]; k < start[size_t(b) + 1]; ++k) {
      const double v = (sorted[size_t(k)].y - l.y0) / pitch_;
      if (CeilOf(v - reach) > lastNode || FloorOf(v + reach) < firstNode) continue;
      const int c = int(std::clamp<int64_t>(FloorOf((sorted[size_t(k)].x - l.x0) / pitch_) / kTile, 0, l.tilesX - 1));
      mine.push_back(k), column.push_back(c);
      ++first[size_t(c) + 1];
    }
    for (size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    std::vector<int> byColumn(mine.size());
    for (size_t k = 0; k < mine.size(); ++k) byColumn[size_t(first[size_t(column[k])]++)] = mine[k];
    const float scaled = float(weight), inv2 = float(inverse2);
    for (int k : byColumn) {
      // (Inside the lattice's margins: every index below is non-negative.)
      const double u = (sorted[size_t(k)].x - l.x0) / pitch_, v = (sorted[size_t(k)].y - l.y0) / pitch_;
      const int64_t iy0 = std::max(CeilOf(v - reach), firstNode);
      const int64_t iy1 = std::min(FloorOf(v + reach), lastNode);
      if (iy0 > iy1) continue;
      const int64_t ix0 = CeilOf(u - reach), ix1 = FloorOf(u + reach);
      // The run's nodes in at most two tiles (the kernel is narrower than a tile): those before
      // `split` in the first.
      const int64_t split = (ix0 & ~int64_t(kTile - 1)) + kTile;
      // (Offsets in data_ of node column 0 of the row's tiles, as if they extended leftwards.)
      const int64_t baseA = int64_t(TileAt(ix0 / kTile, row)) * kTileSize - (split - kTile);
      const int64_t baseB = ix1 >= split ? int64_t(TileAt(split / kTile, row)) * kTileSize - split : baseA;
      float* const data = data_.data();
      float ex[16];  // (ix - u)^2 / reach^2 along the run, and a little beyond it
      const int run = int(ix1 - ix0 + 1);
      for (int x = 0; x < std::max(run, 4) && x < 16; ++x) {
        const float d = float(double(ix0 + x) - u);
        ex[x] = d * d * inv2;
      }
#if defined(__SSE2__)
      // Four nodes of a row within one tile (a kernel of at most two pitches): one vector, the
      // nodes past the run given 0.
      if (run <= 4 && ix0 + 3 < split) {
        const __m128 ex4 = _mm_loadu_ps(ex), zero = _mm_setzero_ps(), scale4 = _mm_set1_ps(scaled);
        for (int64_t iy = iy0; iy <= iy1; ++iy) {
          const float dy = float(double(iy) - v), ey = 1 - dy * dy * inv2;
          if (ey <= 0) continue;
          float* node = data + baseA + (iy - firstNode) * kTile + ix0;
          const __m128 w = _mm_max_ps(_mm_sub_ps(_mm_set1_ps(ey), ex4), zero);
          _mm_storeu_ps(node, _mm_add_ps(_mm_loadu_ps(node), _mm_mul_ps(scale4, w)));
        }
        continue;
      }
      // Otherwise the run's columns in aligned groups of four (each within one tile), one vector
      // per group, the group's nodes outside the run given 0.
      {
        const int64_t g0 = ix0 & ~int64_t(3);
        const int groups = int(((ix1 & ~int64_t(3)) - g0) / 4 + 1);
        if (groups <= 4) {
          __m128 exg[4];
          int64_t offsets[4];
          for (int q = 0; q < groups; ++q) {
            const int64_t c = g0 + 4 * q;
            offsets[q] = int64_t(TileAt(c / kTile, row)) * kTileSize + (c % kTile);
            alignas(16) float e[4];
            for (int lane = 0; lane < 4; ++lane) {
              const int64_t ix = c + lane;
              const float d = float(double(ix) - u);
              e[lane] = ix >= ix0 && ix <= ix1 ? d * d * inv2 : 1e30f;
            }
            exg[q] = _mm_load_ps(e);
          }
          const __m128 zero = _mm_setzero_ps(), scale4 = _mm_set1_ps(scaled);
          for (int64_t iy = iy0; iy <= iy1; ++iy) {
            const float dy = float(double(iy) - v), ey = 1 - dy * dy * inv2;
            if (ey <= 0) continue;
            const __m128 ey4 = _mm_set1_ps(ey);
            const int64_t rowOffset = (iy - firstNode) * kTile;
            for (int q = 0; q < groups; ++q) {
              float* node = data + offsets[q] + rowOffset;
              const __m128 w = _mm_max_ps(_mm_sub_ps(ey4, exg[q]), zero);
              _mm_storeu_ps(node, _mm_add_ps(_mm_loadu_ps(node), _mm_mul_ps(scale4, w)));
            }
          }
          continue;
        }
      }
#endif
      for (int64_t iy = iy0; iy <= iy1; ++iy) {
        const float dy = float(double(iy) - v), ey = 1 - dy * dy * inv2;
        if (ey <= 0) continue;
        const int64_t rowOffset = (iy - firstNode) * kTile;
        // Without branches (whether a node of the box is within the radius is a coin toss): the
        // nodes of the box beyond it get 0. (Every node of a kernel's box has its tile.)
        for (int x = 0; x < run; ++x) {
          const int64_t ix = ix0 + x;
          data[(ix < split ? baseA : baseB) + rowOffset + ix] += scaled * std::max(ey - ex[x], 0.0f);
        }
      }
    }
  });
}

void CoincidenceField::AddField(const CoincidenceField& other, float scale) {
  if (other.layout_ != layout_) throw std::invalid_argument("coincidence fields of different lattices");
  constexpr size_t kPart = size_t(1) << 16;
  const size_t parts = (data_.size() + kPart - 1) / kPart;
  detail::HostParallelFor(int(parts), [&](int c) {
    const size_t end = std::min(data_.size(), size_t(c + 1) * kPart);
    for (size_t k = size_t(c) * kPart; k < end; ++k) data_[k] += scale * other.data_[k];
  });
}

void CoincidenceField::SubtractFrom(const CoincidenceField& total) {
  if (total.layout_ != layout_) throw std::invalid_argument("coincidence fields of different lattices");
  constexpr size_t kPart = size_t(1) << 16;
  const size_t parts = (data_.size() + kPart - 1) / kPart;
  detail::HostParallelFor(int(parts), [&](int c) {
    const size_t end = std::min(data_.size(), size_t(c + 1) * kPart);
    for (size_t k = size_t(c) * kPart; k < end; ++k) data_[k] = total.data_[k] - data_[k];
  });
}

float CoincidenceField::Node(int64_t ix, int64_t iy) const {
  if (ix < 0 || iy < 0) return 0;
  const int tile = TileAt(ix / kTile, iy / kTile);
  return tile < 0 ? 0.0f : data_[size_t(tile) * kTileSize + size_t(iy % kTile) * kTile + size_t(ix % kTile)];
}

double CoincidenceField::Value(double x, double y) const {
  const Layout& l = *layout_;
  const double u = (x - l.x0) / pitch_, v = (y - l.y0) / pitch_;
  if (!(u >= 0 && v >= 0 && u < 1e15 && v < 1e15)) return 0;
  const int64_t ix = FloorToInt(u), iy = FloorToInt(v);
  const double fx = u - double(ix), fy = v - double(iy);
  return (1 - fy) * ((1 - fx) * Node(ix, iy) + fx * Node(ix + 1, iy)) +
         fy * ((1 - fx) * Node(ix, iy + 1) + fx * Node(ix + 1, iy + 1));
}

void CoincidenceField::Sample(const float2* targets, int begin, int end, double sx, double sy,
                              FieldSamples& out) const {
  const Layout& l = *layout_;
  const double limitX = double(l.tilesX * kTile), limitY = double(l.tilesY * kTile);
  const double inverse = 1 / pitch_, ox = sx + l.x0, oy = sy + l.y0;
  const float* data = data_.data();
  for (int t = begin; t < end; ++t) {
    const double u = (targets[t].x - ox) * inverse, v = (targets[t].y - oy) * inverse;
    float* block = out.blocks.data() + size_t(t) * 16;
    if (!(u - 1 >= 0 && v - 1 >= 0 && u - 1 < limitX && v - 1 < limitY)) {
      // (Outside the lattice: all zero, as are the positions near it.)
      std::fill(block, block + 16, 0.0f);
      out.fx[t] = out.fy[t] = 0.5f;
      continue;
    }
    const int64_t bx = FloorOf(u), by = FloorOf(v);
    out.fx[t] = float(u - double(bx)), out.fy[t] = float(v - double(by));
    // The block's nodes bx - 1 .. bx + 2 and by - 1 .. by + 2 lie in at most 2 x 2 tiles: each
    // looked up once; the columns before `split` (rows before `rowSplit`) in the first.
    const int64_t x0 = bx - 1, y0 = by - 1, tx = x0 / kTile, ty = y0 / kTile;
    const int64_t lx = x0 % kTile, ly = y0 % kTile;
    const int split = int(std::min<int64_t>(4, kTile - lx)), rowSplit = int(std::min<int64_t>(4, kTile - ly));
    const int t00 = TileAt(tx, ty), t10 = split < 4 ? TileAt(tx + 1, ty) : -1;
    const int t01 = rowSplit < 4 ? TileAt(tx, ty + 1) : -1, t11 = split < 4 && rowSplit < 4 ? TileAt(tx + 1, ty + 1) : -1;
#if defined(__SSE2__)
    if (split == 4 && rowSplit == 4 && t00 >= 0) {  // the block within one tile: a vector per row
      const float* a = data + size_t(t00) * kTileSize + size_t(ly) * kTile + size_t(lx);
      for (int y = 0; y < 4; ++y) _mm_storeu_ps(block + y * 4, _mm_loadu_ps(a + y * kTile));
      continue;
    }
#endif
    for (int y = 0; y < 4; ++y) {
      const bool top = y < rowSplit;
      const int64_t localRow = top ? ly + y : ly + y - kTile;
      const int left = top ? t00 : t01, right = top ? t10 : t11;
      float* dst = block + y * 4;
      const float* a = left >= 0 ? data + size_t(left) * kTileSize + size_t(localRow) * kTile + size_t(lx) : nullptr;
      for (int x = 0; x < split; ++x) dst[x] = a ? a[x] : 0.0f;
      if (split < 4) {
        const float* b = right >= 0 ? data + size_t(right) * kTileSize + size_t(localRow) * kTile : nullptr;
        for (int x = split; x < 4; ++x) dst[x] = b ? b[x - split] : 0.0f;
      }
    }
  }
}

void FieldSamples::Stencil(int begin, int end, double pitch, double x, double y, double step, double out[9]) const {
  const float dx = float((x - sx) / pitch), dy = float((y - sy) / pitch), a = float(step / pitch);
  double sum[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
#if defined(__SSE2__)
  // A block row is four floats: one vector. The weights of the four columns for position q are
  // the hats max(0, 1 - |q - c|), c = 0 .. 3; the sums run in floats over runs of 64 targets.
  const __m128 columns = _mm_set_ps(3, 2, 1, 0), one = _mm_set1_ps(1), zero = _mm_setzero_ps();
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  auto hats = [&](float q) {
    const __m128 d = _mm_and_ps(_mm_sub_ps(_mm_set1_ps(q), columns), absMask);
    return _mm_max_ps(zero, _mm_sub_ps(one, d));
  };
  for (int from = begin; from < end; from += 64) {
    __m128 acc[9];
    for (__m128& v : acc) v = zero;
    for (int t = from; t < std::min(end, from + 64); ++t) {
      const float* b = blocks.data() + size_t(t) * 16;
      const __m128 b0 = _mm_loadu_ps(b), b1 = _mm_loadu_ps(b + 4), b2 = _mm_loadu_ps(b + 8), b3 = _mm_loadu_ps(b + 12);
      // Position for shift i in block columns (column 0 is node b - 1): fx + 1 - dx - i * a.
      const float qx = fx[t] + 1 - dx, qy = fy[t] + 1 - dy;
      const __m128 wx[3] = {hats(qx + a), hats(qx), hats(qx - a)};
      for (int j = 0; j < 3; ++j) {
        alignas(16) float wy[4];
        _mm_store_ps(wy, hats(qy - float(j - 1) * a));
        const __m128 row = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(wy[0]), b0), _mm_mul_ps(_mm_set1_ps(wy[1]), b1)),
                                      _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wy[2]), b2), _mm_mul_ps(_mm_set1_ps(wy[3]), b3)));
        for (int i = 0; i < 3; ++i) acc[j * 3 + i] = _mm_add_ps(acc[j * 3 + i], _mm_mul_ps(wx[i], row));
      }
    }
    for (int k = 0; k < 9; ++k) {
      alignas(16) float v[4];
      _mm_store_ps(v, acc[k]);
      sum[k] += (double(v[0]) + v[1]) + (double(v[2]) + v[3]);
    }
  }
#else
  for (int t = begin; t < end; ++t) {
    const float* b = blocks.data() + size_t(t) * 16;
    // Position for shift i in block columns (column 0 is node b - 1): fx + 1 - dx - i * a; the
    // weight of column c the hat max(0, 1 - |q - c|).
    float wx[3][4], wy[3][4];
    for (int i = 0; i < 3; ++i) {
      const float qx = fx[t] + 1 - dx - float(i - 1) * a, qy = fy[t] + 1 - dy - float(i - 1) * a;
      for (int c = 0; c < 4; ++c) {
        wx[i][c] = std::max(0.0f, 1 - std::abs(qx - float(c)));
        wy[i][c] = std::max(0.0f, 1 - std::abs(qy - float(c)));
      }
    }
    for (int j = 0; j < 3; ++j) {
      float rows[4];
      for (int c = 0; c < 4; ++c) rows[c] = wy[j][0] * b[c] + wy[j][1] * b[4 + c] + wy[j][2] * b[8 + c] + wy[j][3] * b[12 + c];
      for (int i = 0; i < 3; ++i)
        sum[j * 3 + i] += double(wx[i][0] * rows[0] + wx[i][1] * rows[1] + wx[i][2] * rows[2] + wx[i][3] * rows[3]);
    }
  }
#endif
  for (int k = 0; k < 9; ++k) out[k] = sum[k];
}

void CoincidenceField::Lattice(const float2* targets, int begin, int end, int stride, double cx, double cy,
                               int g, double* out) const {
  if (stride < 1) throw std::invalid_argument("coincidence lattice: stride below 1");
  const Layout& l = *layout_;
  const int side = 2 * g + 1, block = 2 * g + 2;
  std::vector<float> nodes(size_t(block) * block), columns(size_t(block) * side);
  std::vector<double> sums(size_t(side) * side, 0.0);
  const double limitX = double(l.tilesX * kTile), limitY = double(l.tilesY * kTile);
  for (int t = begin; t < end; t += stride) {
    const double u = (targets[t].x - cx - l.x0) / pitch_, v = (targets[t].y - cy - l.y0) / pitch_;
    // The block of nodes ix - g .. ix + g + 1 (per axis), shift k taking nodes ix - k, ix - k + 1:
    // wholly outside the lattice, all zero.
    if (!(u + g + 1 >= 0 && v + g + 1 >= 0 && u - g < limitX && v - g < limitY)) continue;
    const int64_t ix = FloorToInt(u), iy = FloorToInt(v);
    const double fx = u - double(ix), fy = v - double(iy);
    const int64_t bx = ix - g, by = iy - g;
    // Each row of the block from at most two tiles; node by node where the block is wider than a
    // tile or reaches below the lattice's first node.
    bool any = false;
    const bool byNode = block > kTile || bx < 0 || by < 0;
    if (byNode) {
      for (int y = 0; y < block; ++y)
        for (int x = 0; x < block; ++x) {
          nodes[size_t(y) * block + x] = Node(bx + x, by + y);
          any = any || nodes[size_t(y) * block + x] != 0;
        }
    }
    const int64_t tx = bx / kTile, lx = bx % kTile;
    const int firstPart = int(std::min<int64_t>(block, kTile - lx));
    for (int y = 0; y < block && !byNode; ++y) {
      const int64_t row = by + y, ty = row / kTile, ly = row % kTile;
      float* dst = nodes.data() + size_t(y) * block;
      const int a = TileAt(tx, ty);
      if (a >= 0) {
        const float* src = data_.data() + size_t(a) * kTileSize + size_t(ly) * kTile + size_t(lx);
        for (int x = 0; x < firstPart; ++x) dst[x] = src[x], any = any || src[x] != 0;
      } else {
        for (int x = 0; x < firstPart; ++x) dst[x] = 0;
      }
      if (firstPart < block) {
        const int b = TileAt(tx + 1, ty);
        const int64_t from = lx + firstPart - kTile;  // column in the next tile
        if (b >= 0) {
          const float* src = data_.data() + size_t(b) * kTileSize + size_t(ly) * kTile + size_t(from);
          for (int x = firstPart; x < block; ++x) dst[x] = src[x - firstPart], any = any || dst[x] != 0;
        } else {
          for (int x = firstPart; x < block; ++x) dst[x] = 0;
        }
      }
    }
    if (!any) continue;
    // Rows first: for shift ky, rows (iy - ky, iy - ky + 1) = block rows g - ky, g - ky + 1; then
    // for shift kx, columns g - kx, g - kx + 1.
    const float wy0 = float(1 - fy), wy1 = float(fy), wx0 = float(1 - fx), wx1 = float(fx);
    for (int ky = -g; ky <= g; ++ky) {
      const float* r0 = nodes.data() + size_t(g - ky) * block;
      const float* r1 = r0 + block;
      float* c = columns.data() + size_t(ky + g) * block;
      for (int x = 0; x < block; ++x) c[x] = wy0 * r0[x] + wy1 * r1[x];
      double* o = sums.data() + size_t(ky + g) * side;
      for (int kx = -g; kx <= g; ++kx) o[kx + g] += wx0 * c[g - kx] + wx1 * c[g - kx + 1];
    }
  }
  for (size_t k = 0; k < sums.size(); ++k) out[k] += sums[k];
}

}  // namespace pinpoint
