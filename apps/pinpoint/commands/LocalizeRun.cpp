#include "commands/LocalizeRun.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "BoundedQueue.h"
#include "commands/Commands.h"
#include "commands/Common.h"

namespace pinpoint::cli::localize {
namespace {

// Frames read per push: a few MiB of pixels at a time, whatever the frame size.
constexpr size_t kChunkBytes = size_t(16) << 20;
// Chunk buffers in use at once: at least one being read, one waiting, one being localized. The
// reading thread runs at most this far ahead, so memory stays bounded whatever the movie's length.
constexpr int kMinBuffers = 3;
// Row batches waiting for the table writer before the localizing thread waits for it.
constexpr size_t kRowBatches = 32;
constexpr int kRowBatch = 1 << 14;

int FramePixelTypeOf(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return FramePixel_U8;
    case PixelType::UInt16: return FramePixel_U16;
    case PixelType::Float32: return FramePixel_F32;
  }
  return -1;
}

using LocalizerPtr = std::unique_ptr<Localizer, void (*)(Localizer*)>;

// The CPU path localizes about two frames per core at a time (within 256 MiB of floats), while the
// push that filled them waits. The reading keeps that many frames, and two chunks more, ahead, so
// the frames after them are read meanwhile; for large frames that is more than three chunks.
int ChunkBuffers(const MovieInfo& info, int chunkFrames) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const size_t byBytes = (size_t(256) << 20) / (size_t(info.width) * size_t(info.height) * sizeof(float));
  const int localized = int(std::max<size_t>(1, std::min<size_t>(size_t(std::clamp(2 * cores, 8, 64)), byBytes)));
  return std::clamp((localized + chunkFrames - 1) / chunkFrames + 2, kMinBuffers, 64);
}

// A chunk buffer, left uninitialised: its pages are touched only by the frames read into it.
using Pixels = std::unique_ptr<unsigned char[]>;

// Frames first ... first + count - 1 read into `pixels`. `cut` says why the movie ends here when a
// frame after them could not be read; `error` is a failure that ends the run.
struct Chunk {
  int first = 0, count = 0;
  Pixels pixels;
  std::string cut;
  std::exception_ptr error;
};

// Three threads: this one reads the movie ahead into a few recycled chunk buffers, the calling
// thread pushes the chunks into the localizer (which localizes them on the worker pool) and takes
// the rows, and the third hands the rows to the sink (the table writer) while later frames are
// localized. Destroying it stops and joins both threads, whatever state they are in.
class Pipeline {
 public:
  Pipeline(MovieReader& movie, int chunkFrames, int buffers, const RowSink& rows)
      : movie_(movie), chunkFrames_(chunkFrames), sink_(rows), free_(size_t(buffers)), ready_(size_t(buffers)),
        rows_(kRowBatches) {
    // Buffers are made as the reading first needs them (a short movie needs one).
    for (int i = 0; i < buffers; ++i) free_.Push(nullptr);
    reader_ = std::thread([this] { Read(); });
    try {
      writer_ = std::thread([this] { Write(); });
    } catch (...) {
      Stop();  // no destructor runs for a constructor that throws
      throw;
    }
  }

  ~Pipeline() { Stop(); }

  bool NextChunk(Chunk& chunk) { return ready_.Pop(chunk); }
  void Recycle(Chunk& chunk) { free_.Push(std::move(chunk.pixels)); }

  void HandRows(std::vector<Localization> batch) {
    RethrowWriteError();
    rows_.Push(std::move(batch));
  }

  // Waits until the sink has every row handed so far; rethrows its error.
  void FinishRows() {
    rows_.Close();
    if (writer_.joinable()) writer_.join();
    RethrowWriteError();
  }

 private:
  void Read() {
    try {
      for (int first = 0; movie_.WaitForFrames(first + 1);) {
        Chunk chunk;
        if (!free_.Pop(chunk.pixels)) return;
        if (!chunk.pixels) chunk.pixels.reset(new unsigned char[movie_.Info().FrameBytes() * size_t(chunkFrames_)]);
        chunk.first = first;
        const int n = std::min(chunkFrames_, movie_.Info().frames - first);
        ReadChunk(chunk, n);
        const bool cut = !chunk.cut.empty();
        if (!ready_.Push(std::move(chunk)) || cut) break;
        first += n;
      }
    } catch (...) {
      Chunk failed;
      failed.error = std::current_exception();
      ready_.Push(std::move(failed));
    }
    ready_.Close();
  }

  // A frame that cannot be read ends the movie there: the frames before it are still localized.
  void ReadChunk(Chunk& chunk, int n) {
    try {
      movie_.ReadFrames(chunk.first, n, chunk.pixels.get());
      chunk.count = n;
      return;
    } catch (const MovieError&) {
    }
    // Which frame failed: the ones before it are read again, one by one.
    const size_t frameBytes = movie_.Info().FrameBytes();
    for (chunk.count = 0; chunk.count < n; ++chunk.count) {
      try {
        movie_.ReadFrame(chunk.first + chunk.count, chunk.pixels.get() + frameBytes * size_t(chunk.count));
      } catch (const MovieError& e) {
        chunk.cut = e.what();
        return;
      }
    }
  }

  void Write() {
    std::vector<Localization> batch;
    while (rows_.Pop(batch)) {
      if (writeFailed_) continue;
      try {
        sink_(batch.data(), batch.size());
      } catch (...) {
        writeError_ = std::current_exception();
        writeFailed_ = true;
      }
    }
  }

  void RethrowWriteError() {
    if (!writeFailed_) return;
    Stop();
    std::rethrow_exception(writeError_);
  }

  void Stop() {
    free_.Close();
    ready_.Close();
    rows_.Close();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  MovieReader& movie_;
  const int chunkFrames_;
  const RowSink& sink_;
  BoundedQueue<Pixels> free_;
  BoundedQueue<Chunk> ready_;
  BoundedQueue<std::vector<Localization>> rows_;
  std::exception_ptr writeError_;
  std::atomic<bool> writeFailed_{false};
  std::thread reader_, writer_;
};

// Hands the rows the localizer has ready to the pipeline's writer, a batch at a time (each taken
// into `scratch`, kRowBatch rows, and handed on in a vector of its own size); returns how many.
long TakeRows(Localizer* localizer, Pipeline& pipeline, std::vector<Localization>& scratch) {
  long taken = 0;
  for (;;) {
    ClearLastError();
    const int n = Localizer_TakeRows(localizer, scratch.data(), kRowBatch);
    ThrowOnLibraryError("localizer");
    if (n > 0) {
      pipeline.HandRows(std::vector<Localization>(scratch.begin(), scratch.begin() + n));
      taken += n;
    }
    if (n < kRowBatch) return taken;
  }
}

}  // namespace

RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, const RowSink& rows, Progress& progress) {
  const MovieInfo& info = movie.Info();
  ClearLastError();
  LocalizerPtr localizer(Localizer_Create(&setup.settings), Localizer_Destroy);
  if (!localizer) {
    const std::string message = GetLastErrorMessage();
    ClearLastError();
    if (setup.settings.model == LocalizerModel_Silm)
      throw CommandError("--silm: the structured-illumination queue could not be made (" + message +
                         "); the structured-illumination fit has no CPU form and needs the device");
    if (setup.settings.device == LocalizerDevice_Queue)
      throw CommandError("--cuda: the localization queue could not be made (" + message +
                         "); without a GPU leave out --cuda: the CPU path is the default");
    throw CommandError("localizer: " + message);
  }
  const int chunkFrames = int(std::clamp<size_t>(kChunkBytes / info.FrameBytes(), 1, 64));
  RunResult result;
  long rowCount = 0;
  std::vector<Localization> scratch(kRowBatch);
  Pipeline pipeline(movie, chunkFrames, ChunkBuffers(info, chunkFrames), rows);
  // A followed movie grows while it is read: each chunk takes the frames there are.
  for (Chunk chunk; pipeline.NextChunk(chunk);) {
    if (chunk.error) std::rethrow_exception(chunk.error);
    if (chunk.count > 0) {
      ClearLastError();
      Localizer_PushFrames(localizer.get(), chunk.pixels.get(), FramePixelTypeOf(info.type), chunk.count, 1);
      const int last = chunk.first + chunk.count;
      ThrowOnLibraryError(info.frames > 1 ? "frames " + std::to_string(chunk.first + 1) + "-" + std::to_string(last)
                                          : std::string("frame 1"));
      result.framesRead = last;
    }
    rowCount += TakeRows(localizer.get(), pipeline, scratch);
    LocalizerSummary s{};
    Localizer_GetSummary(localizer.get(), &s);
    progress.Update(long(s.framesDone), rowCount);
    if (!chunk.cut.empty()) result.cut = chunk.cut;
    pipeline.Recycle(chunk);
  }
  ClearLastError();
  Localizer_Flush(localizer.get());
  ThrowOnLibraryError("localizer");
  TakeRows(localizer.get(), pipeline, scratch);
  pipeline.FinishRows();
  Localizer_GetSummary(localizer.get(), &result.summary);
  result.note = Localizer_GetNote(localizer.get());
  result.queueError = Localizer_GetQueueError(localizer.get());
  return result;
}

}  // namespace pinpoint::cli::localize
