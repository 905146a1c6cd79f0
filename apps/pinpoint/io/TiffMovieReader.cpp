// TIFF movies: the pages of one file, or of a series of files, chosen and ordered by what the
// file's metadata says (TiffMetadata.h): an OME-XML image's planes of one channel, through its
// TiffData blocks and the files they name; an ImageJ hyperstack's pages of one channel; the pages
// of one Micro-Manager channel and position, across the continuation files (name_1.ome.tif, ...)
// of a series; or every page of a plain stack.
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
  TiffMovieReader(const std::string& path, const MovieOptions& options) : path_(path) {
    files_.push_back(std::make_unique<TiffPages>(path));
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

  // Pages written since: the last file of the movie is scanned on from its last complete page and
  // its new pages taken as the metadata chooses them. A series whose metadata places frames in
  // several files, one that goes on in a new file, or a file rewritten from its start is opened
  // anew instead.
  Growth Grow() override {
    if (!files_[0]->SameFirstPage()) return Growth::Reopen;
    if (!plannedRefs_.empty() && files_.size() > 1) return Growth::Reopen;
    if (microManager_ && IsFile(ContinuationFile(path_, int(files_.size())))) return Growth::Reopen;
    TiffPages& last = *files_.back();
    const int pagesBefore = last.Pages();
    const size_t framesBefore = frames_.size();
    last.Extend();
    if (plannedRefs_.empty()) {
      const int file = int(files_.size() - 1);
      for (int p = pagesBefore; p < last.Pages(); ++p) {
        const int c = last.PageChannels()[size_t(p)], s = last.PagePositions()[size_t(p)];
        info_.channels = std::max(info_.channels, c + 1);
        info_.positions = std::max(info_.positions, s + 1);
        if (std::max(c, 0) == info_.channel && std::max(s, 0) == info_.position) frames_.push_back({file, p});
      }
      info_.truncation.clear();
      NoteFileTruncations();
    } else {
      info_.truncation.clear();
      TakeFrames(plannedRefs_, described_);
    }
    info_.frames = int(frames_.size());
    if (frames_.size() == framesBefore) return Growth::Same;
    for (auto& run : handles_)  // the decoding runs' handles learn of the new pages
      if (run.back()) run.back()->TakePagesOf(last);
    return Growth::More;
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
    while (int(handles_.size()) < runs - 1) handles_.emplace_back(files_.size());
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

  // The index of a file of the series in files_, opened on first use.
  int FileIndex(const std::string& name) {
    if (name.empty() || name == BaseName(path_)) return 0;
    auto found = fileIndex_.find(name);
    if (found != fileIndex_.end()) return found->second;
    const std::string path = FolderPrefix(path_) + name;
    if (!IsFile(path)) Fail("its OME-XML places planes in " + name + ", which is not beside it");
    files_.push_back(std::make_unique<TiffPages>(path));
    const TiffPages& file = *files_.back();
    if (file.Width() != info_.width || file.Height() != info_.height || file.Type() != info_.type)
      Fail(path + " of the same series holds " + std::to_string(file.Width()) + "x" + std::to_string(file.Height()) +
           " " + PixelTypeName(file.Type()) + " pages");
    return fileIndex_[name] = int(files_.size() - 1);
  }

  // The pages of the frames in order; the frames end at the first page a file does not hold.
  // (Continued from the frames taken before, when the file has grown.)
  void TakeFrames(const std::vector<PageRef>& refs, const std::string& described) {
    for (size_t k = frames_.size(); k < refs.size(); ++k) {
      const PageRef& ref = refs[k];
      const TiffPages& file = *files_[size_t(ref.file)];
      if (ref.page >= file.Pages()) {
        info_.truncation = described + " describes " + CountOf(int(refs.size()), "frame") + "; " +
                           file.Path() + " ends after " + CountOf(file.Pages(), "page") +
                           (file.Truncation().empty() ? "" : " (" + file.Truncation() + ")");
        return;
      }
      frames_.push_back(ref);
    }
    NoteFileTruncations();
  }

  void NoteFileTruncations() {
    for (size_t f = 0; f < files_.size(); ++f)
      if (!files_[f]->Truncation().empty())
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

  // Micro-Manager series continue in name_1.ome.tif, name_2.ome.tif, ...
  void OpenContinuationFiles() {
    for (int k = 1;; ++k) {
      const std::string next = ContinuationFile(path_, k);
      if (next.empty() || !IsFile(next)) return;
      if (!files_.back()->Truncation().empty())
        Fail(files_.back()->Path() + " is cut off (" + files_.back()->Truncation() + ") but the series goes on in " + next);
      FileIndex(BaseName(next));
    }
  }

  void SelectPages(const TiffMetadata& meta, const MovieOptions& options) {
    SetPixelSize(meta.pixelSizeNm, meta.pixelSizeKey);
    const bool microManager = !files_[0]->FirstPageTags().cameraJson.empty();
    microManager_ = microManager;
    if (microManager) OpenContinuationFiles();
    struct Page {
      PageRef ref;
      int channel, position;
    };
    std::vector<Page> pages;
    bool indexed = false;
    for (size_t f = 0; f < files_.size(); ++f)
      for (int p = 0; p < files_[f]->Pages(); ++p) {
        const int c = files_[f]->PageChannels()[size_t(p)], s = files_[f]->PagePositions()[size_t(p)];
        indexed |= c >= 0 || s >= 0;
        pages.push_back({{int(f), p}, std::max(c, 0), std::max(s, 0)});
        info_.channels = std::max(info_.channels, c + 1);
        info_.positions = std::max(info_.positions, s + 1);
      }
    std::vector<PageRef> refs;
    std::string described = "the file";
    if (indexed || meta.kind != TiffMetadata::Kind::ImageJ) {
      for (const Page& page : pages)
        if (page.channel == options.channel && page.position == options.position) refs.push_back(page.ref);
    } else {
      info_.channels = meta.ijChannels;
      info_.declaredFrames = meta.ijImages / meta.ijChannels;
      if (int(pages.size()) > meta.ijImages)
        Fail("holds " + CountOf(int(pages.size()), "page") + " but its ImageJ description says images=" +
             std::to_string(meta.ijImages));
      // Channels vary fastest; pages past the end of the file are a cut.
      for (int g = options.channel; g < meta.ijImages; g += meta.ijChannels)
        refs.push_back(g < int(pages.size()) ? pages[size_t(g)].ref : PageRef{0, files_.size() == 1 ? g : files_[0]->Pages()});
      described = "its ImageJ description";
      plannedRefs_ = refs;
      described_ = described;
    }
    CheckChoice("position", options.position, info_.positions);
    CheckChoice("channel", options.channel, info_.channels);
    info_.channel = options.channel, info_.position = options.position;
    TakeFrames(refs, described);
  }

  std::string path_;
  std::vector<std::unique_ptr<TiffPages>> files_;
  // Further handles on the files, one set per decoding run beyond the first ([run - 1][file]).
  std::vector<std::vector<std::unique_ptr<TiffPages>>> handles_;
  std::map<std::string, int> fileIndex_;
  std::vector<PageRef> frames_;
  MovieInfo info_;
  // The frames the metadata places (OME-XML, ImageJ), of which frames_ are those the files hold
  // so far; empty where the pages are chosen one by one (a plain stack, Micro-Manager's indices).
  std::vector<PageRef> plannedRefs_;
  std::string described_;
  bool microManager_ = false;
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
