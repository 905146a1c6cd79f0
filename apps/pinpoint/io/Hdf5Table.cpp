// The HDF5 layout of a localization table: one compound dataset `locs` in camera pixels with
// 0-based frames, in the field names and dtypes Picasso reads (frame u4, x, y, photons, sx, sy, bg,
// lpx, lpy, ellipticity as f4; z and lpz in 3D), plus pinpoint's own columns under pinpoint's own
// names (crlb_photons, crlb_bg, score: the detector's value, log_likelihood: sum of k log mu - mu,
// f4; iterations, status: the FitStatus, i4) so that no column carries another tool's name with
// another meaning; a linked table adds its events' length (frames from first to last) and count
// (localizations merged) as len and n (u4), the names Picasso gives them; and a YAML sidecar whose
// first document describes the movie and whose second holds the localization settings.
#include <hdf5.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include "io/AtomicFile.h"
#include "io/Hdf5Table.h"
#include "io/Paths.h"

namespace pinpoint::cli {
namespace {

struct LocRecord {
  uint32_t frame;
  float x, y, z, photons, sx, sy, bg, lpx, lpy, lpz, ellipticity, crlb_photons, crlb_bg, score, log_likelihood;
  int32_t iterations, status;
  uint32_t len, n;
};

struct Field {
  const char* name;
  size_t offset;
  bool isFloat;  // otherwise frame, len, n (u4), iterations or status (i4)
  bool only3D;
  bool onlyLinked = false;
};

const Field kFields[] = {
    {"frame", offsetof(LocRecord, frame), false, false},
    {"x", offsetof(LocRecord, x), true, false},
    {"y", offsetof(LocRecord, y), true, false},
    {"z", offsetof(LocRecord, z), true, true},
    {"photons", offsetof(LocRecord, photons), true, false},
    {"sx", offsetof(LocRecord, sx), true, false},
    {"sy", offsetof(LocRecord, sy), true, false},
    {"bg", offsetof(LocRecord, bg), true, false},
    {"lpx", offsetof(LocRecord, lpx), true, false},
    {"lpy", offsetof(LocRecord, lpy), true, false},
    {"lpz", offsetof(LocRecord, lpz), true, true},
    {"ellipticity", offsetof(LocRecord, ellipticity), true, false},
    {"crlb_photons", offsetof(LocRecord, crlb_photons), true, false},
    {"crlb_bg", offsetof(LocRecord, crlb_bg), true, false},
    {"score", offsetof(LocRecord, score), true, false},
    {"log_likelihood", offsetof(LocRecord, log_likelihood), true, false},
    {"iterations", offsetof(LocRecord, iterations), false, false},
    {"status", offsetof(LocRecord, status), false, false},
    {"len", offsetof(LocRecord, len), false, false, true},
    {"n", offsetof(LocRecord, n), false, false, true},
};
constexpr size_t kLenField = std::size(kFields) - 2, kCountField = std::size(kFields) - 1;

hid_t FieldType(const Field& f) {
  if (f.isFloat) return H5T_NATIVE_FLOAT;
  const std::string name = f.name;
  return name == "frame" || name == "len" || name == "n" ? H5T_NATIVE_UINT32 : H5T_NATIVE_INT32;
}

// The in-memory compound type: every field of the table's kind when writing, or the fields
// `present` says the file has when reading (HDF5 converts compound types by member name).
hid_t RecordType(bool is3D, bool linked, const std::vector<bool>* present = nullptr) {
  hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(LocRecord));
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].only3D && !is3D) continue;
    if (kFields[i].onlyLinked && !linked) continue;
    if (present && !(*present)[i]) continue;
    H5Tinsert(type, kFields[i].name, kFields[i].offset, FieldType(kFields[i]));
  }
  return type;
}

// A file type packed without padding, as tables written from numpy are.
hid_t PackedFileType(bool is3D, bool linked) {
  hid_t memory = RecordType(is3D, linked);
  hid_t packed = H5Tcopy(memory);
  H5Tpack(packed);
  H5Tclose(memory);
  return packed;
}

// Closes HDF5 handles on every path.
struct Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  ~Handle() {
    if (id >= 0) close(id);
  }
};

LocRecord ToRecord(const Localization& l, uint32_t length = 0, uint32_t count = 0) {
  float sMax = std::max(l.sigmaX, l.sigmaY), sMin = std::min(l.sigmaX, l.sigmaY);
  return {uint32_t(l.frame), l.x, l.y, l.z, l.photons, l.sigmaX, l.sigmaY, l.bg, l.crlbX, l.crlbY,
          l.crlbZ, sMax > 0 ? (sMax - sMin) / sMax : 0.0f, l.crlbPhotons, l.crlbBg, l.score, l.logLikelihood,
          l.iterations, l.status, length, count};
}

void WriteSidecar(const LocalizationTable& table, const AtomicFile& sidecar) {
  YAML::Emitter yaml;
  for (const auto* doc : {&table.movieInfo, &table.settings}) {
    yaml << YAML::BeginDoc << YAML::BeginMap;
    for (const auto& [key, value] : *doc) yaml << YAML::Key << key << YAML::Value << value;
    yaml << YAML::EndMap;
  }
  std::ofstream file(sidecar.TempPath());
  file << yaml.c_str() << '\n';
  file.flush();
  if (!file)
    throw std::runtime_error(sidecar.Target() + ": cannot write (" + std::strerror(errno) + ")");
}

// The scalar entries of one sidecar document, in file order (other values are not the tool's).
std::vector<std::pair<std::string, std::string>> ScalarEntries(const YAML::Node& doc) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!doc.IsMap()) return entries;
  for (const auto& entry : doc)
    if (entry.first.IsScalar() && entry.second.IsScalar())
      entries.emplace_back(entry.first.Scalar(), entry.second.Scalar());
  return entries;
}

// The sidecar's two documents, when the table has one.
void ReadSidecar(const std::string& sidecar, LocalizationTable& table) {
  struct stat st {};
  if (stat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAllFromFile(sidecar);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(sidecar + ": not valid YAML (" + e.msg + ")");
  }
  if (docs.size() > 0) table.movieInfo = ScalarEntries(docs[0]);
  if (docs.size() > 1) table.settings = ScalarEntries(docs[1]);
  table.metadataPath = sidecar;
}

// The in-memory compound type that reads the file's fields (those `present`) straight into
// table rows, without a record buffer between: the frame as u4 (checked after the read), the rest
// as stored. A linked table's len and n are read apart (EventColumns).
hid_t RowType(const std::vector<bool>& present, bool is3D) {
  const struct {
    const char* name;
    size_t offset;
    hid_t type;
  } members[] = {
      {"frame", offsetof(Localization, frame), H5T_NATIVE_UINT32},
      {"x", offsetof(Localization, x), H5T_NATIVE_FLOAT},
      {"y", offsetof(Localization, y), H5T_NATIVE_FLOAT},
      {"z", offsetof(Localization, z), H5T_NATIVE_FLOAT},
      {"photons", offsetof(Localization, photons), H5T_NATIVE_FLOAT},
      {"sx", offsetof(Localization, sigmaX), H5T_NATIVE_FLOAT},
      {"sy", offsetof(Localization, sigmaY), H5T_NATIVE_FLOAT},
      {"bg", offsetof(Localization, bg), H5T_NATIVE_FLOAT},
      {"lpx", offsetof(Localization, crlbX), H5T_NATIVE_FLOAT},
      {"lpy", offsetof(Localization, crlbY), H5T_NATIVE_FLOAT},
      {"lpz", offsetof(Localization, crlbZ), H5T_NATIVE_FLOAT},
      {"crlb_photons", offsetof(Localization, crlbPhotons), H5T_NATIVE_FLOAT},
      {"crlb_bg", offsetof(Localization, crlbBg), H5T_NATIVE_FLOAT},
      {"score", offsetof(Localization, score), H5T_NATIVE_FLOAT},
      {"log_likelihood", offsetof(Localization, logLikelihood), H5T_NATIVE_FLOAT},
      {"iterations", offsetof(Localization, iterations), H5T_NATIVE_INT32},
      {"status", offsetof(Localization, status), H5T_NATIVE_INT32},
  };
  hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Localization));
  for (const auto& m : members) {
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const Field& f) { return std::strcmp(f.name, m.name) == 0; });
    if (present[size_t(field - std::begin(kFields))] && (is3D || !field->only3D))
      H5Tinsert(type, m.name, m.offset, m.type);
  }
  return type;
}

struct EventColumns {
  uint32_t len, n;
};

hid_t EventColumnsType() {
  hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(EventColumns));
  H5Tinsert(type, "len", offsetof(EventColumns, len), H5T_NATIVE_UINT32);
  H5Tinsert(type, "n", offsetof(EventColumns, n), H5T_NATIVE_UINT32);
  return type;
}

}  // namespace

std::string TableSidecarPath(const std::string& hdf5Path) { return WithExtension(hdf5Path, ".yaml"); }

namespace {

// Rows per HDF5 chunk, and rows kept before they are written (a few MiB).
constexpr hsize_t kChunkRows = 1024;
constexpr size_t kBufferRows = 1 << 16;

class Hdf5TableWriter : public TableWriter {
 public:
  Hdf5TableWriter(const std::string& path, bool is3D, bool linked)
      : out_(path), file_{H5Fcreate(out_.TempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose},
        memoryType_{RecordType(is3D, linked), H5Tclose}, linked_(linked) {
    if (file_.id < 0) throw std::runtime_error(path + ": cannot create an HDF5 file");
    Handle fileType{PackedFileType(is3D, linked), H5Tclose};
    const hsize_t none = 0, unlimited = H5S_UNLIMITED;
    Handle space{H5Screate_simple(1, &none, &unlimited), H5Sclose};
    Handle properties{H5Pcreate(H5P_DATASET_CREATE), H5Pclose};
    H5Pset_chunk(properties.id, 1, &kChunkRows);
    dataset_.id = H5Dcreate2(file_.id, "locs", fileType.id, space.id, H5P_DEFAULT, properties.id, H5P_DEFAULT);
    if (dataset_.id < 0) Fail();
    buffer_.reserve(kBufferRows);
  }

  void Append(const Localization* rows, size_t count, const int32_t* lengths,
              const int32_t* counts) override {
    if (linked_ && count > 0 && (!lengths || !counts))
      throw std::invalid_argument(out_.Target() + ": a linked table's rows need their lengths and counts");
    for (size_t i = 0; i < count; ++i) {
      buffer_.push_back(linked_ ? ToRecord(rows[i], uint32_t(lengths[i]), uint32_t(counts[i])) : ToRecord(rows[i]));
      ++rows_;
      if (buffer_.size() == kBufferRows) Flush();
    }
  }

  void Finish(const LocalizationTable& metadata) override {
    Flush();
    if (H5Dclose(dataset_.id) < 0) Fail();
    dataset_.id = -1;
    if (H5Fclose(file_.id) < 0) Fail();
    file_.id = -1;
    AtomicFile sidecar(TableSidecarPath(out_.Target()));
    WriteSidecar(metadata, sidecar);
    out_.Commit();
    sidecar.Commit();
  }

 private:
  [[noreturn]] void Fail() const { throw std::runtime_error(out_.Target() + ": cannot write the localization table"); }

  // Extends `locs` by the buffered rows and writes them there.
  void Flush() {
    if (buffer_.empty()) return;
    const hsize_t at = written_, count = buffer_.size(), total = at + count;
    if (H5Dset_extent(dataset_.id, &total) < 0) Fail();
    Handle space{H5Dget_space(dataset_.id), H5Sclose};
    Handle memory{H5Screate_simple(1, &count, nullptr), H5Sclose};
    if (H5Sselect_hyperslab(space.id, H5S_SELECT_SET, &at, nullptr, &count, nullptr) < 0 ||
        H5Dwrite(dataset_.id, memoryType_.id, memory.id, space.id, H5P_DEFAULT, buffer_.data()) < 0)
      Fail();
    written_ = total;
    buffer_.clear();
  }

  AtomicFile out_;
  Handle file_;
  Handle memoryType_;
  Handle dataset_{-1, H5Dclose};
  bool linked_;
  std::vector<LocRecord> buffer_;
  hsize_t written_ = 0;
};

}  // namespace

std::unique_ptr<TableWriter> OpenHdf5TableWriter(const std::string& path, bool is3D, bool linked) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  return std::make_unique<Hdf5TableWriter>(path, is3D, linked);
}

LocalizationTable LoadHdf5Table(const std::string& path) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Handle file{H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  if (file.id < 0) throw std::runtime_error(path + ": not an HDF5 file");
  Handle dataset{H5Dopen2(file.id, "locs", H5P_DEFAULT), H5Dclose};
  if (dataset.id < 0) throw std::runtime_error(path + ": no dataset 'locs'");
  Handle fileType{H5Dget_type(dataset.id), H5Tclose};
  if (H5Tget_class(fileType.id) != H5T_COMPOUND)
    throw std::runtime_error(path + ": 'locs' is not a table");
  std::vector<bool> present(std::size(kFields));
  for (size_t i = 0; i < std::size(kFields); ++i)
    present[i] = H5Tget_member_index(fileType.id, kFields[i].name) >= 0;
  for (const char* needed : {"frame", "x", "y"})
    if (H5Tget_member_index(fileType.id, needed) < 0)
      throw std::runtime_error(path + ": 'locs' has no field '" + needed + "'");
  LocalizationTable table;
  table.is3D = present[3];
  table.linked = present[kLenField] && present[kCountField];  // one of them alone is not read
  Handle space{H5Dget_space(dataset.id), H5Sclose};
  if (H5Sget_simple_extent_ndims(space.id) != 1)
    throw std::runtime_error(path + ": 'locs' is not one-dimensional");
  hsize_t count = 0;
  H5Sget_simple_extent_dims(space.id, &count, nullptr);
  table.locs.resize(count);  // zeros where the file has no field
  Handle rowType{RowType(present, table.is3D), H5Tclose};
  if (count > 0 && H5Dread(dataset.id, rowType.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, table.locs.data()) < 0)
    throw std::runtime_error(path + ": cannot read 'locs'");
  std::vector<EventColumns> events(table.linked ? count : 0);
  Handle eventType{EventColumnsType(), H5Tclose};
  if (table.linked && count > 0 &&
      H5Dread(dataset.id, eventType.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, events.data()) < 0)
    throw std::runtime_error(path + ": cannot read 'locs'");
  if (table.linked) table.lengths.reserve(count), table.counts.reserve(count);
  for (size_t row = 0; row < count; ++row) {
    const uint32_t frame = uint32_t(table.locs[row].frame);  // read as u4
    if (frame > uint32_t(INT_MAX))
      throw std::runtime_error(path + ": row " + std::to_string(row + 1) + ": frame " +
                               std::to_string(frame) + " is out of range");
    if (table.linked) {
      const EventColumns& r = events[row];
      for (const auto& [value, name] : {std::pair{r.len, "len"}, {r.n, "n"}})
        if (value < 1 || value > uint32_t(INT_MAX))
          throw std::runtime_error(path + ": row " + std::to_string(row + 1) + ": " + name + " " +
                                   std::to_string(value) + " is out of range");
      table.lengths.push_back(int32_t(r.len));
      table.counts.push_back(int32_t(r.n));
    }
  }
  ReadSidecar(TableSidecarPath(path), table);
  return table;
}

}  // namespace pinpoint::cli
