// TIFF movies with the metadata microscopes write: the pixel size and where it came from, the
// planes of one channel and position chosen through OME-XML, ImageJ and Micro-Manager metadata,
// series across files, and metadata that does not fit the data refused with one message.
#include <gtest/gtest.h>

#include <cmath>

#include "MetadataTiffs.h"
#include "TempDir.h"
#include "io/MovieReader.h"

namespace pinpoint::cli {
namespace {

using testing::FramePages;
using testing::OmeXml;
using testing::TempDir;
using testing::TiffPagesLayout;
using testing::WriteMetadataTiff;

// Builds the attributes of a Pixels element but leaves the tag open: callers add further
// attributes or just ">", then any content, and OmeXml supplies the closing tag. SizeX and SizeY
// match the default 6x5 pages of TiffPagesLayout.
std::string Sizes(int c, int z, int t, const std::string& order = "XYCZT", const std::string& type = "uint16") {
  return "DimensionOrder=\"" + order + "\" SizeX=\"6\" SizeY=\"5\" SizeC=\"" + std::to_string(c) + "\" SizeZ=\"" +
         std::to_string(z) + "\" SizeT=\"" + std::to_string(t) + "\" Type=\"" + type + "\"";
}

// An empty result means the movie opened, which fails the callers' search for a message.
// Exceptions other than MovieError pass through and fail the test.
std::string ErrorOf(const std::string& path, const MovieOptions& options = {}) {
  try {
    OpenMovie(path, options);
  } catch (const MovieError& e) {
    return e.what();
  }
  return "";
}

TEST(MicroscopeTiff, PixelSizeComesFromTheMetadataWithItsSource) {
  struct Case {
    const char* name;
    TiffPagesLayout layout;
    float nm;
    const char* source;
  };
  TiffPagesLayout ome, omeNm, imageJ, microManager, both, plain;
  // No unit is given, so the value counts as micrometres: 0.16 becomes 160 nm. The next case names
  // nm and its 108 must stay as it is.
  ome.description = OmeXml({Sizes(1, 1, 3) + " PhysicalSizeX=\"0.16\" PhysicalSizeY=\"0.16\">"});
  omeNm.description = OmeXml({Sizes(1, 1, 3) + " PhysicalSizeX=\"108\" PhysicalSizeXUnit=\"nm\">"});
  imageJ.description = "ImageJ=1.54f\nimages=3\nframes=3\nunit=micron\n";
  // The TIFF tag holds pixels per unit, the inverse of the pixel size: 1 / 0.117 is about 8.547
  // pixels per micron, which has to come back as 117 nm.
  imageJ.resolution = float(1 / 0.117);
  // One entry for three pages: the tag is on the first page alone, and 0.065 um gives 65 nm.
  microManager.cameraJson = {"{\"Camera\":\"cam\",\"PixelSizeUm\": 0.065,\"ChannelIndex\":0}"};
  both = imageJ;  // Micro-Manager's own value comes before the ImageJ description it also writes
  both.cameraJson = microManager.cameraJson;
  const Case cases[] = {{"ome", ome, 160, "OME-XML PhysicalSizeX"},
                        {"omeNm", omeNm, 108, "OME-XML PhysicalSizeX"},
                        {"imagej", imageJ, 117, "ImageJ unit=micron with XResolution"},
                        {"mm", microManager, 65, "Micro-Manager metadata PixelSizeUm"},
                        {"both", both, 65, "Micro-Manager metadata PixelSizeUm"},
                        {"plain", plain, 0, ""}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".tif");
    WriteMetadataTiff(path, c.layout);
    auto movie = OpenMovie(path);
    // The tolerance covers the float resolution, whose inverse does not give 117 exactly.
    EXPECT_NEAR(movie->Info().pixelSizeNm, c.nm, 0.01);
    // The source starts with the file's path; without a pixel size it is empty rather than a path
    // with nothing after it.
    EXPECT_EQ(movie->Info().pixelSizeSource, c.nm > 0 ? path + ": " + c.source : "");
    EXPECT_EQ(movie->Info().frames, 3);
  }
}

TEST(MicroscopeTiff, OmeChannelsAndPositionsSelectTheirPlanes) {
  // Two positions of 2 channels x 3 time points; the pages hold position 0's planes, then 1's.
  struct Case {
    std::string order;
    int channel, position;
    std::vector<int> pages;
  };
  // The letters after XY run from fastest to slowest. In XYCZT, page = 6 * position + 2 * t +
  // channel, so channel 1 of position 1 is 7, 9, 11. In XYTCZ time runs fastest, page = 3 *
  // channel + t, so channel 1 is 3, 4, 5. In XYZTC the single Z plane leaves time fastest as well,
  // and position 1 starts at page 6.
  const Case cases[] = {{"XYCZT", 0, 0, {0, 2, 4}}, {"XYCZT", 1, 0, {1, 3, 5}},  {"XYCZT", 1, 1, {7, 9, 11}},
                        {"XYTCZ", 1, 0, {3, 4, 5}}, {"XYZTC", 0, 1, {6, 7, 8}}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order + " channel " + std::to_string(c.channel) + " position " + std::to_string(c.position));
    TiffPagesLayout layout;
    // 2 positions x 2 channels x 3 time points; another number of pages would be a truncated or a
    // refused movie.
    layout.pages = 12;
    layout.description = OmeXml({Sizes(2, 1, 3, c.order) + ">", Sizes(2, 1, 3, c.order) + ">"});
    WriteMetadataTiff(dir / "m.ome.tif", layout);
    MovieOptions options;
    options.channel = c.channel, options.position = c.position;
    auto movie = OpenMovie(dir / "m.ome.tif", options);
    EXPECT_EQ(FramePages(*movie), c.pages);
    EXPECT_EQ(movie->Info().channels, 2);
    EXPECT_EQ(movie->Info().positions, 2);
    EXPECT_TRUE(movie->Info().truncation.empty()) << movie->Info().truncation;
  }
}

TEST(MicroscopeTiff, ImageJAndMicroManagerChannelsSelectTheirPages) {
  TempDir dir;
  TiffPagesLayout imageJ;
  imageJ.pages = 6;
  imageJ.description = "ImageJ=1.54f\nimages=6\nchannels=2\nframes=3\nhyperstack=true\n";
  WriteMetadataTiff(dir / "ij.tif", imageJ);
  MovieOptions second;
  second.channel = 1;
  auto movie = OpenMovie(dir / "ij.tif", second);
  // ImageJ interleaves the channels, so page = 2 * t + channel.
  EXPECT_EQ(FramePages(*movie), (std::vector<int>{1, 3, 5}));

  // A Micro-Manager series: positions and channels on every page, continued in name_1.ome.tif.
  TiffPagesLayout first, rest;
  // firstPage lets the pixel values run on across the files: the second file's pages carry 4 to 7,
  // so FramePages tells which file a frame came from.
  first.pages = 4, rest.pages = 4, rest.firstPage = 4;
  // Channel is p % 2, position p / 4 and frame p % 4 / 2. Channel 1 of position 1 is therefore p =
  // 5 (frame 0) and p = 7 (frame 1), both in the second file.
  for (int p = 0; p < 8; ++p) {
    const std::string json = "{\"ChannelIndex\":" + std::to_string(p % 2) + ",\"PositionIndex\":" +
                             std::to_string(p / 4) + ",\"FrameIndex\":" + std::to_string(p % 4 / 2) + "}";
    (p < 4 ? first : rest).cameraJson.push_back(json);
  }
  WriteMetadataTiff(dir / "s_MMStack_Pos0.ome.tif", first);
  WriteMetadataTiff(dir / "s_MMStack_Pos0_1.ome.tif", rest);
  MovieOptions pick;
  pick.channel = 1, pick.position = 1;
  // Only the first file is named; the reader has to find the second beside it.
  auto series = OpenMovie(dir / "s_MMStack_Pos0.ome.tif", pick);
  EXPECT_EQ(FramePages(*series), (std::vector<int>{5, 7}));
  EXPECT_EQ(series->Info().positions, 2);
}

TEST(MicroscopeTiff, OmeTiffDataPlacesPlanesAcrossTheFilesOfASeries) {
  TempDir dir;
  TiffPagesLayout head, tail;
  head.pages = 2, tail.pages = 3, tail.firstPage = 2;
  // IFD counts within the named file and FirstT within the movie: time points 0 and 1 are pages 0
  // and 1 of a.ome.tif, time points 2 to 4 are pages 0 to 2 of b.ome.tif.
  head.description = OmeXml({Sizes(1, 1, 5) + ">" +
                             "<TiffData IFD=\"0\" PlaneCount=\"2\"><UUID FileName=\"a.ome.tif\">urn:uuid:1</UUID></TiffData>"
                             "<TiffData FirstT=\"2\" IFD=\"0\" PlaneCount=\"3\"><UUID FileName=\"b.ome.tif\">urn:uuid:2</UUID></TiffData>"});
  WriteMetadataTiff(dir / "a.ome.tif", head);
  WriteMetadataTiff(dir / "b.ome.tif", tail);
  auto movie = OpenMovie(dir / "a.ome.tif");
  EXPECT_EQ(FramePages(*movie), (std::vector<int>{0, 1, 2, 3, 4}));

  // The second file cut after two of its pages: the frames before the cut, and the cut said.
  tail.pages = 2;
  // Written over the complete file, while a.ome.tif goes on describing five planes.
  WriteMetadataTiff(dir / "b.ome.tif", tail);
  auto cut = OpenMovie(dir / "a.ome.tif");
  EXPECT_EQ(FramePages(*cut), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(cut->Info().truncation.find("describes 5 frames"), std::string::npos) << cut->Info().truncation;
  EXPECT_NE(cut->Info().truncation.find("b.ome.tif ends after 2 pages"), std::string::npos) << cut->Info().truncation;
}

TEST(MicroscopeTiff, AnOmeMovieCutShortKeepsItsCompleteFrames) {
  TempDir dir;
  TiffPagesLayout layout;
  // Five time points are described, but the layout keeps its default of three pages.
  layout.description = OmeXml({Sizes(1, 1, 5) + " PhysicalSizeX=\"0.1\">"});
  WriteMetadataTiff(dir / "cut.ome.tif", layout);
  auto movie = OpenMovie(dir / "cut.ome.tif");
  EXPECT_EQ(FramePages(*movie), (std::vector<int>{0, 1, 2}));
  // declaredFrames keeps the number in the metadata, while Info().frames, which FramePages loops
  // over, is what can be read.
  EXPECT_EQ(movie->Info().declaredFrames, 5);
  EXPECT_NE(movie->Info().truncation.find("OME-XML Image 0 describes 5 frames"), std::string::npos)
      << movie->Info().truncation;
}

TEST(MicroscopeTiff, MetadataThatDoesNotFitTheDataIsRefused) {
  struct Case {
    const char* name;
    std::string description;
    MovieOptions options;
    const char* message;
  };
  MovieOptions channel2, position1;
  // Channels and positions count from 0, so each of these is one past the end of a movie with two
  // channels or one position.
  channel2.channel = 2, position1.position = 1;
  // Too many pages are refused ("pages": 3 against 2 planes), while too few are read as a movie
  // cut short, as tested above. The "xml" text ends at 200 characters, inside the Pixels start
  // tag. In "imagej" the missing slices count as 1, so 2 x 1 x 3 = 6 disagrees with images=4.
  const Case cases[] = {
      {"order", OmeXml({Sizes(1, 1, 3, "XYZZT") + ">"}), {}, "DimensionOrder 'XYZZT' is not XY followed by C, Z and T"},
      {"size", OmeXml({"DimensionOrder=\"XYCZT\" SizeX=\"7\" SizeY=\"5\" SizeT=\"3\">"}), {},
       "Image 0 is 7x5 pixels but its pages are 6x5"},
      {"type", OmeXml({Sizes(1, 1, 3, "XYCZT", "uint8") + ">"}), {},
       "holds uint8 pixels but its pages are uint16"},
      {"pages", OmeXml({Sizes(1, 1, 2) + ">"}), {}, "holds 3 pages but its OME-XML describes 2 planes"},
      {"count", OmeXml({Sizes(1, 1, 0) + ">"}), {}, "SizeT '0' is not a whole number from 1"},
      {"xml", OmeXml({Sizes(1, 1, 3) + ">"}).substr(0, 200), {}, "the OME-XML description is damaged"},
      {"file", OmeXml({Sizes(1, 1, 3) + "><TiffData><UUID FileName=\"gone.ome.tif\">u</UUID></TiffData>"}), {},
       "places planes in gone.ome.tif, which is not beside it"},
      {"channel", OmeXml({Sizes(2, 1, 1) + ">"}), channel2,
       "channel 2 does not exist: the movie has 2 channels (0-1)"},
      {"position", OmeXml({Sizes(1, 1, 3) + ">"}), position1, "position 1 does not exist: the movie has 1 position"},
      {"imagej", "ImageJ=1.54f\nimages=4\nchannels=2\nframes=3\n", {}, "images=4 but channels x slices x frames = 2 x 1 x 3"},
      {"imagejPages", "ImageJ=1.54f\nimages=2\nframes=2\n", {}, "holds 3 pages but its ImageJ description says images=2"},
      {"plainChannel", "", channel2, "channel 2 does not exist: the movie has 1 channel"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffPagesLayout layout;
    // The "channel" case describes 2 x 1 x 1 planes and needs exactly two pages, or the page count
    // would be refused instead of the channel.
    layout.pages = std::string(c.name) == "channel" ? 2 : 3;
    layout.description = c.description;
    const std::string path = dir / (std::string(c.name) + ".tif");
    WriteMetadataTiff(path, layout);
    const std::string message = ErrorOf(path, c.options);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // rfind with position 0 can match at the start alone, so this checks that the message begins
    // with the path.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << "names the file: " << message;
  }
}

}  // namespace
}  // namespace pinpoint::cli
