// TIFF movies: the pages of one file, or of a series of files, chosen and ordered by what the
// file's metadata says (TiffMetadata.h): an OME-XML image's planes of one channel, through its
// TiffData blocks and the files they name; an ImageJ hyperstack's pages of one channel; the pages
// of one Micro-Manager channel and position, across the continuation files (name_1.ome.tif, ...)
// of a series; or every page of a plain stack. A series that is still being written is followed
// file by file: the files before the one being written are complete and are not looked at again.
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <system_error>

#include "io/MovieReader.h"
#include "io/Paths.h"
#include "io/TiffMetadata.h"
#include "io/TiffPages.h"

namespace pinpoint::cli {
namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The k-th continuation file of a Micro-Manager series: name_k.ome.tif beside name.ome.tif.
std::string ContinuationFile(const std::string& path, int k) {
  for (const char* ext : {".ome.tif", ".ome.tiff", ".tif", ".tiff"}) {
    const size_t n = std::char_traits<char>::length(ext);
    if (path.size() > n && path.compare(path.size() - n, n, ext) == 0)
      return path.substr(0, path.size() - n) + "_" + std::to_string(k) + ext;
  }
  return "";
}

std::string CountOf(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

struct PageRef {
  int file = -1;
  int page = -1;
};

class TiffMovieReader : public MovieReader {
 public:
  TiffMovieReader(const std::string& path, const MovieOptions& options)
      : path_(path), follow_(options.followSeconds > 0) {
    AddFile(std::make_unique<TiffPages>(path));
    const TiffPages& first = *files_[0];
    info_.width = first.Width();
    info_.height = first.Height();
    info_.type = first.Type();
    const TiffMetadata meta = ReadTiffMetadata(path, first.FirstPageTags());
    if (meta.kind == TiffMetadata::Kind::Ome) SelectOmePlanes(meta, options);
    else SelectPages(meta, options);
    if (frames_.empty())
      throw MovieError(path + ": holds no complete frame" + (info_.channels > 1 ? " of channel " + std::to_string(options.channel) : "") +
                       (info_.truncation.empty() ? "" : " (" + info_.truncation + ")"));
    info_.frames = int(frames_.size());
  }

  const MovieInfo& Info() const override { return info_; }

  // Pages written since. Only the file that is being written is looked at: for a series whose
  // metadata places the frames (OME-XML), the file of the next frame not yet taken (opened once
  // it is there); otherwise the last file, and for a Micro-Manager series the continuation file
  // once it appears (the last file read to its end first). The files before are complete: their
  // pages are known and not scanned again. A first file rewritten from its start is opened anew.
  Growth Grow() override {
    if (!files_[0]->SameFirstPage()) return Growth::Reopen;
    const size_t framesBefore = frames_.size();
    std::vector<int> grown;
    if (plannedRefs_.empty()) GrowPages(grown);
    else GrowPlanned(grown);
    info_.frames = int(frames_.size());
    for (auto& run : handles_)  // the decoding runs' handles learn of the new pages
      for (const int f : grown)
        if (size_t(f) < run.size() && run[size_t(f)]) run[size_t(f)]->TakePagesOf(*files_[size_t(f)]);
    return frames_.size() == framesBefore ? Growth::Same : Growth::More;
  }

  std::string GrowingFile() const override {
    if (plannedRefs_.empty()) return files_.back()->Path();
    const PageRef& next = frames_.size() < plannedRefs_.size() ? plannedRefs_[frames_.size()] : plannedRefs_.back();
    return filePaths_[size_t(next.file)];
  }

  std::string NextFile() const override {
    return microManager_ ? ContinuationFile(path_, int(files_.size())) : "";
  }

  void ReadFrame(int index, void* pixels) override {
    if (index < 0 || index >= info_.frames)
      throw MovieError(path_ + ": frame " + std::to_string(index) + " does not exist");
    const PageRef& ref = frames_[size_t(index)];
    files_[size_t(ref.file)]->ReadPage(ref.page, pixels);
  }

  // Pages decode independently: the frames are split into runs of consecutive pages, each read
  // through its own handles on the files (the first run through the reader's own), on threads of
  // their own. Each run stops at its first error; the lowest run's error is thrown.
  void ReadFrames(int first, int count, void* pixels) override {
    if (count <= 0) return;
    if (first < 0 || first + count > info_.frames)
      throw MovieError(path_ + ": frames " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                       " do not exist");
    const int runs = std::min(count, Decoders());
    if (runs <= 1) return MovieReader::ReadFrames(first, count, pixels);
    while (int(handles_.size()) < runs - 1) handles_.emplace_back();
    for (auto& run : handles_) run.resize(files_.size());  // files a series gained since
    std::vector<std::exception_ptr> errors(static_cast<size_t>(runs));
    auto readRun = [&](int run) {
      const int begin = first + int(int64_t(count) * run / runs), end = first + int(int64_t(count) * (run + 1) / runs);
      try {
        for (int f = begin; f < end; ++f)
          Handle(run, frames_[size_t(f)].file).ReadPage(frames_[size_t(f)].page,
                                                       static_cast<uint8_t*>(pixels) + info_.FrameBytes() * size_t(f - first));
      } catch (...) {
        errors[size_t(run)] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    int started = 1;
    try {
      for (; started < runs; ++started) threads.emplace_back(readRun, started);
    } catch (const std::system_error&) {
      // No thread to be had: the runs left are read here.
    }
    for (int run = started; run < runs; ++run) readRun(run);
    readRun(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw MovieError(path_ + ": " + what); }

  // Threads that decode a chunk of frames: a few, beside the cores that localize them.
  static int Decoders() {
    static const int n = int(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
    return n;
  }

  // The handle of run `run` on file `file`: the reader's own for run 0, else one opened on first use.
  TiffPages& Handle(int run, int file) {
    if (run == 0) return *files_[size_t(file)];
    std::unique_ptr<TiffPages>& handle = handles_[size_t(run - 1)][size_t(file)];
    if (!handle) handle = std::make_unique<TiffPages>(*files_[size_t(file)], TiffPages::SecondHandle{});
    return *handle;
  }

  void CheckChoice(const char* what, int chosen, int available) const {
    if (chosen >= 0 && chosen < available) return;
    Fail(std::string(what) + " " + std::to_string(chosen) + " does not exist: the movie has " +
         CountOf(available, what) + (available > 1 ? " (0-" + std::to_string(available - 1) + ")" : ""));
  }

  void SetPixelSize(float nm, const std::string& key) {
    if (!(nm > 0)) return;
    info_.pixelSizeNm = nm;
    info_.pixelSizeSource = path_ + ": " + key;
  }

  // Appends a file of the series (null: named by the metadata but not readable yet, see
  // OpenPending).
  int AddFile(std::unique_ptr<TiffPages> file, const std::string& path = "") {
    filePaths_.push_back(file ? file->Path() : path);
    pageBase_.push_back(files_.empty() || !files_.back() ? 0 : pageBase_.back() + files_.back()->Pages());
    taken_.push_back(0);
    pending_.emplace_back();
    files_.push_back(std::move(file));
    return int(files_.size() - 1);
  }

  // Another file of the series, checked to hold frames of the first file's size and type.
  std::unique_ptr<TiffPages> OpenSeriesFile(const std::string& path) const {
    auto file = std::make_unique<TiffPages>(path);
    if (file->Width() != info_.width || file->Height() != info_.height || file->Type() != info_.type)
      Fail(path + " of the same series holds " + std::to_string(file->Width()) + "x" + std::to_string(file->Height()) +
           " " + PixelTypeName(file->Type()) + " pages");
    return file;
  }

  // Opens a file the metadata names that was not readable before; false (the reason kept for the
  // truncation) while it is still not.
  bool OpenPending(int index) {
    const std::string& path = filePaths_[size_t(index)];
    if (!IsFile(path)) {
      pending_[size_t(index)] = path + " is not there yet";
      return false;
    }
    try {
      files_[size_t(index)] = OpenSeriesFile(path);
    } catch (const MovieError& e) {
      pending_[size_t(index)] = std::string(e.what()) + " (so far)";
      return false;
    }
    pending_[size_t(index)].clear();
    return true;
  }

  // The index of a file of the series in files_, opened on first use. A followed movie's file
  // that is not there (or not readable) yet is kept as pending: it holds no frame so far.
  int FileIndex(const std::string& name) {
    if (name.empty() || name == BaseName(path_)) return 0;
    auto found = fileIndex_.find(name);
    if (found != fileIndex_.end()) return found->second;
    const std::string path = FolderPrefix(path_) + name;
    int index = -1;
    if (follow_) {
      index = AddFile(nullptr, path);
      OpenPending(index);
    } else {
      if (!IsFile(path)) Fail("its OME-XML places planes in " + name + ", which is not beside it");
      index = AddFile(OpenSeriesFile(path));
    }
    return fileIndex_[name] = index;
  }

  // The pages of the frames in order; the frames end at the first page a file does not hold.
  // (Continued from the frames taken before, when the file has grown.)
  void TakeFrames(const std::vector<PageRef>& refs, const std::string& described) {
    for (size_t k = frames_.size(); k < refs.size(); ++k) {
      const PageRef& ref = refs[k];
      const TiffPages* file = files_[size_t(ref.file)].get();
      if (!file || ref.page >= file->Pages()) {
        info_.truncation = described + " describes " + CountOf(int(refs.size()), "frame") + "; " +
                           (!file ? pending_[size_t(ref.file)]
                                  : file->Path() + " ends after " + CountOf(file->Pages(), "page") +
                                        (file->Truncation().empty() ? "" : " (" + file->Truncation() + ")"));
        return;
      }
      frames_.push_back(ref);
    }
    NoteFileTruncations();
  }

  void NoteFileTruncations() {
    for (size_t f = 0; f < files_.size(); ++f)
      if (files_[f] && !files_[f]->Truncation().empty())
        info_.truncation = (f == 0 ? "" : files_[f]->Path() + ": ") + files_[f]->Truncation();
  }

  void SelectOmePlanes(const TiffMetadata& meta, const MovieOptions& options) {
    info_.positions = int(meta.images.size());
    CheckChoice("position", options.position, info_.positions);
    const OmeImage& image = meta.images[size_t(options.position)];
    const std::string name = "OME-XML Image " + std::to_string(options.position);
    info_.channels = image.sizeC;
    CheckChoice("channel", options.channel, info_.channels);
    info_.channel = options.channel, info_.position = options.position;
    if (image.sizeX != info_.width || image.sizeY != info_.height)
      Fail("its " + name + " is " + std::to_string(image.sizeX) + "x" + std::to_string(image.sizeY) +
           " pixels but its pages are " + std::to_string(info_.width) + "x" + std::to_string(info_.height));
    if (!image.type.empty() && image.type != PixelTypeName(info_.type))
      Fail("its " + name + " holds " + image.type + " pixels but its pages are " + PixelTypeName(info_.type));
    SetPixelSize(image.pixelSizeNm, image.pixelSizeKey);
    if (info_.pixelSizeNm == 0) SetPixelSize(meta.pixelSizeNm, meta.pixelSizeKey);

    std::vector<PageRef> planes(size_t(image.Planes()));
    if (image.tiffData.empty()) {
      // The images fill the file's pages one after another.
      int base = 0, total = 0;
      for (size_t i = 0; i < meta.images.size(); ++i) {
        if (int(i) < options.position) base += meta.images[i].Planes();
        total += meta.images[i].Planes();
      }
      for (int p = 0; p < image.Planes(); ++p) planes[size_t(p)] = {0, base + p};
      if (files_[0]->Pages() > total)
        Fail("holds " + CountOf(files_[0]->Pages(), "page") + " but its OME-XML describes " +
             CountOf(total, "plane") + " (SizeC x SizeZ x SizeT over its images)");
    }
    for (const OmeTiffData& block : image.tiffData) {
      const int file = FileIndex(block.fileName);
      for (int k = 0; k < block.planeCount; ++k) planes[size_t(block.firstPlane + k)] = {file, block.ifd + k};
    }
    // The channel's planes in the image's dimension order: Z and T are frames.
    std::vector<PageRef> refs;
    const int cStride = ChannelStride(image);
    for (int p = 0; p < image.Planes(); ++p) {
      if ((p / cStride) % image.sizeC != options.channel) continue;
      if (planes[size_t(p)].file < 0) Fail("its " + name + " maps no page to plane " + std::to_string(p));
      refs.push_back(planes[size_t(p)]);
    }
    info_.declaredFrames = int(refs.size());
    plannedRefs_ = refs;
    described_ = "its " + name;
    TakeFrames(refs, described_);
  }

  static int ChannelStride(const OmeImage& image) {
    int stride = 1;
    for (size_t i = 2; i < 5 && image.dimensionOrder[i] != 'C'; ++i)
      stride *= image.dimensionOrder[i] == 'Z' ? image.sizeZ : image.sizeT;
    return stride;
  }

  // Micro-Manager series continue in name_1.ome.tif, name_2.ome.tif, ... (A followed series
  // whose next file cannot be read yet is taken up to it; Grow goes on from there.)
  void OpenContinuationFiles() {
    for (int k = 1;; ++k) {
      const std::string next = ContinuationFile(path_, k);
      if (next.empty() || !IsFile(next)) return;
      if (!files_.back()->Truncation().empty())
        Fail(files_.back()->Path() + " is cut off (" + files_.back()->Truncation() + ") but the series goes on in " + next);
      std::unique_ptr<TiffPages> file;
      try {
        file = OpenSeriesFile(next);
      } catch (const MovieError&) {
        if (follow_) return;
        throw;
      }
      AddFile(std::move(file));
    }
  }

  // Takes the frames among the pages of `file` not looked at yet: by Micro-Manager's indices, or
  // (an ImageJ hyperstack without them) every ijChannels_-th page of the series from the channel.
  void TakePages(int file) {
    const TiffPages& pages = *files_[size_t(file)];
    for (int p = taken_[size_t(file)]; p < pages.Pages(); ++p) {
      if (imageJ_) {
        const int g = pageBase_[size_t(file)] + p;
        if (g < ijImages_ && g % ijChannels_ == info_.channel) frames_.push_back({file, p});
        continue;
      }
      const int c = pages.PageChannels()[size_t(p)], s = pages.PagePositions()[size_t(p)];
      info_.channels = std::max(info_.channels, c + 1);
      info_.positions = std::max(info_.positions, s + 1);
      if (std::max(c, 0) == info_.channel && std::max(s, 0) == info_.position) frames_.push_back({file, p});
    }
    taken_[size_t(file)] = pages.Pages();
  }

  // What is missing: an ImageJ movie's frames past the end of its pages, or a file's cut page.
  void NotePageTruncation() {
    info_.truncation.clear();
    const TiffPages& last = *files_.back();
    if (imageJ_ && int(frames_.size()) < info_.declaredFrames)
      info_.truncation = described_ + " describes " + CountOf(info_.declaredFrames, "frame") + "; " + last.Path() +
                         " ends after " + CountOf(last.Pages(), "page") +
                         (last.Truncation().empty() ? "" : " (" + last.Truncation() + ")");
    else
      NoteFileTruncations();
  }

  void SelectPages(const TiffMetadata& meta, const MovieOptions& options) {
    SetPixelSize(meta.pixelSizeNm, meta.pixelSizeKey);
    microManager_ = !files_[0]->FirstPageTags().cameraJson.empty();
    if (microManager_) OpenContinuationFiles();
    bool indexed = false;
    int pages = 0;
    for (const auto& file : files_) {
      for (int p = 0; p < file->Pages(); ++p) {
        const int c = file->PageChannels()[size_t(p)], s = file->PagePositions()[size_t(p)];
        indexed |= c >= 0 || s >= 0;
        info_.channels = std::max(info_.channels, c + 1);
        info_.positions = std::max(info_.positions, s + 1);
      }
      pages += file->Pages();
    }
    described_ = "the file";
    if (!indexed && meta.kind == TiffMetadata::Kind::ImageJ) {
      imageJ_ = true;
      ijImages_ = meta.ijImages, ijChannels_ = meta.ijChannels;
      info_.channels = meta.ijChannels;
      info_.declaredFrames = meta.ijImages / meta.ijChannels;
      if (pages > meta.ijImages)
        Fail("holds " + CountOf(pages, "page") + " but its ImageJ description says images=" +
             std::to_string(meta.ijImages));
      described_ = "its ImageJ description";
    }
    CheckChoice("position", options.position, info_.positions);
    CheckChoice("channel", options.channel, info_.channels);
    info_.channel = options.channel, info_.position = options.position;
    for (size_t f = 0; f < files_.size(); ++f) TakePages(int(f));
    NotePageTruncation();
  }

  // The last file read on; a Micro-Manager series' continuation file taken once it appears. It is
  // looked for before the last file is read, so that file's last pages (written before the
  // continuation was started) are taken first.
  void GrowPages(std::vector<int>& grown) {
    std::string cut;
    for (;;) {
      const int last = int(files_.size()) - 1;
      const std::string next = NextFile();
      const bool continued = !next.empty() && IsFile(next);
      TiffPages& file = *files_.back();
      if (file.Extend() > 0) grown.push_back(last);
      TakePages(last);
      if (!continued) break;
      if (!file.Truncation().empty()) {
        cut = file.Path() + " is cut off (" + file.Truncation() + ") but the series goes on in " + next;
        break;
      }
      try {
        AddFile(OpenSeriesFile(next));
      } catch (const MovieError& e) {
        cut = "the series goes on in " + next + ", which cannot be read yet (" + e.what() + ")";
        break;
      }
    }
    NotePageTruncation();
    if (!cut.empty()) info_.truncation = cut;
  }

  // The file of the next frame read on (or opened once it is there), then the file of the
  // frame after the ones taken, as long as frames are taken; each file at most once a look.
  void GrowPlanned(std::vector<int>& grown) {
    std::vector<bool> looked(files_.size());
    while (frames_.size() < plannedRefs_.size()) {
      const int file = plannedRefs_[frames_.size()].file;
      if (looked[size_t(file)]) break;
      looked[size_t(file)] = true;
      if (!files_[size_t(file)]) {
        if (!OpenPending(file)) break;
      } else if (files_[size_t(file)]->Extend() > 0) {
        grown.push_back(file);
      }
      const size_t before = frames_.size();
      info_.truncation.clear();
      TakeFrames(plannedRefs_, described_);
      if (frames_.size() == before) break;
    }
    info_.truncation.clear();
    TakeFrames(plannedRefs_, described_);  // says what the next frame still waits for
  }

  std::string path_;
  bool follow_ = false;
  // The files of the series (a null entry: named by the OME-XML but not readable yet, see
  // OpenPending), their paths, and for each the first page's index in the series, the pages
  // already looked at for frames, and why it is not readable yet.
  std::vector<std::unique_ptr<TiffPages>> files_;
  std::vector<std::string> filePaths_;
  std::vector<int> pageBase_, taken_;
  std::vector<std::string> pending_;
  // Further handles on the files, one set per decoding run beyond the first ([run - 1][file]).
  std::vector<std::vector<std::unique_ptr<TiffPages>>> handles_;
  std::map<std::string, int> fileIndex_;
  std::vector<PageRef> frames_;
  MovieInfo info_;
  // The frames the OME-XML places, of which frames_ are those the files hold so far; empty where
  // the pages are chosen as they come (a plain stack, Micro-Manager's indices, ImageJ's order).
  std::vector<PageRef> plannedRefs_;
  std::string described_;
  bool microManager_ = false;
  // An ImageJ hyperstack without per-page indices: its channels vary fastest over ijImages_ pages.
  bool imageJ_ = false;
  int ijImages_ = 0, ijChannels_ = 1;
};

}  // namespace

std::unique_ptr<MovieReader> OpenTiffMovie(const std::string& path, const MovieOptions& options) {
  return std::make_unique<TiffMovieReader>(path, options);
}

bool HasTiffSignature(const std::string& path) {
  unsigned char head[4] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got != sizeof head) return false;
  // Byte order (II little, MM big endian), then 42 (classic TIFF) or 43 (BigTIFF) in that order.
  const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

}  // namespace pinpoint::cli
