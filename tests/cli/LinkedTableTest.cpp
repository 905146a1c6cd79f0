// Tables of linked events carry each event's length and count: written by both layouts (CSV
// "length [frames]" and "count", HDF5 len and n), read back, kept by `pinpoint filter` (and
// filterable), refused when damaged; ordinary tables have neither column.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <fstream>
#include <random>

#include "CommandRun.h"
#include "io/LocalizationTable.h"

namespace pinpoint::cli::testing {
namespace {

// The two extra vectors run parallel to locs, one entry per event: lengths come out as 1, 4, 7, 7,
// 10, 13 and counts as 1, 2, 3, 1, 2, 3. They differ in every row but the first, so columns
// swapped on the way through a file show up. In 2D, z and crlbZ stay 0.
LocalizationTable LinkedTable(bool is3D) {
  LocalizationTable table;
  table.is3D = is3D;
  table.linked = true;
  for (int i = 0; i < 6; ++i) {
    Localization l{};
    l.frame = 3 * i;
    l.x = 2.25f + i, l.y = 9.5f - i, l.z = is3D ? 0.05f * i : 0;
    l.photons = 4000 + 100 * i, l.crlbX = l.crlbY = 0.03f, l.crlbZ = is3D ? 0.01f : 0;
    table.locs.push_back(l);
    table.lengths.push_back(1 + i % 3 + 2 * i);  // frames from first to last, both counted
    table.counts.push_back(1 + i % 3);           // at most the length
  }
  table.settings = {{"linking", "radius from the precision"}};
  return table;
}

// Returns the member names of the compound type behind the dataset "locs" in their stored order,
// which the round-trip test needs to find len and n at the end.
std::vector<std::string> Hdf5Fields(const std::string& path) {
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t dataset = H5Dopen2(file, "locs", H5P_DEFAULT);
  hid_t type = H5Dget_type(dataset);
  std::vector<std::string> names;
  for (int i = 0; i < H5Tget_nmembers(type); ++i) {
    char* name = H5Tget_member_name(type, unsigned(i));
    names.push_back(name);
    // HDF5 allocated the name, so it goes back through H5free_memory once names holds its own
    // copy.
    H5free_memory(name);
  }
  H5Tclose(type), H5Dclose(dataset), H5Fclose(file);
  return names;
}

// A file with fewer lines gives what there is, and one that cannot be opened gives an empty
// string. getline drops the line end and it is put back here, so callers can search for text that
// ends in "\n".
std::string FirstLines(const std::string& path, int lines) {
  std::ifstream in(path);
  std::string text, line;
  for (int i = 0; i < lines && std::getline(in, line); ++i) text += line + "\n";
  return text;
}

TEST(LinkedTable, LengthAndCountRoundTripInBothLayouts) {
  TempDir dir;
  for (bool is3D : {false, true})
    for (TableFormat format : {TableFormat::Csv, TableFormat::Hdf5}) {
      // The 2D and 3D passes share these two names, so the second pass saves over the files of the
      // first.
      const std::string path = dir / (format == TableFormat::Csv ? "events.csv" : "events.hdf5");
      SCOPED_TRACE(path + (is3D ? " 3D" : " 2D"));
      const LocalizationTable table = LinkedTable(is3D);
      SaveTable(table, path, format, 100);
      if (format == TableFormat::Csv) {
        const std::string head = FirstLines(path, 2);
        // The line end inside the searched text pins length and count as the last two columns, in
        // this order.
        EXPECT_NE(head.find("\"iterations\",\"length [frames]\",\"count\"\n"), std::string::npos) << head;
        EXPECT_NE(head.find(",0,1,1\n"), std::string::npos) << head;  // iterations, length, count of row 1
      } else {
        const std::vector<std::string> fields = Hdf5Fields(path);
        // Stops before size() - 2 could wrap around on a type with fewer than two members.
        ASSERT_GE(fields.size(), 2u);
        EXPECT_EQ(fields[fields.size() - 2], "len");
        EXPECT_EQ(fields.back(), "n");
      }
      const LocalizationTable back = LoadTable(path, 100);
      EXPECT_TRUE(back.linked);
      EXPECT_EQ(back.is3D, is3D);
      EXPECT_EQ(back.lengths, table.lengths);
      EXPECT_EQ(back.counts, table.counts);
      // A mismatch has to end the test here, because the loop below indexes back.locs by the size
      // of table.locs.
      ASSERT_EQ(back.locs.size(), table.locs.size());
      for (size_t i = 0; i < table.locs.size(); ++i) {
        EXPECT_EQ(back.locs[i].frame, table.locs[i].frame);
        EXPECT_NEAR(back.locs[i].x, table.locs[i].x, 1e-4);
        EXPECT_NEAR(back.locs[i].photons, table.locs[i].photons, 1e-3);
      }
    }
}

TEST(LinkedTable, OrdinaryTablesHaveNeitherColumn) {
  TempDir dir;
  LocalizationTable table = LinkedTable(false);
  // Clearing the flag and both vectors makes the table ordinary; the empty vectors are used again
  // below, when the flag alone is set back.
  table.linked = false, table.lengths.clear(), table.counts.clear();
  SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100);
  SaveTable(table, dir / "locs.hdf5", TableFormat::Hdf5, 100);
  EXPECT_EQ(FirstLines(dir / "locs.csv", 1).find("count"), std::string::npos);
  // Whole names are compared, since a search for "n" would also hit longer names that contain the
  // letter.
  for (const std::string& f : Hdf5Fields(dir / "locs.hdf5")) EXPECT_TRUE(f != "len" && f != "n") << f;
  for (const char* name : {"locs.csv", "locs.hdf5"}) {
    const LocalizationTable back = LoadTable(dir / name, 100);
    EXPECT_FALSE(back.linked) << name;
    EXPECT_TRUE(back.lengths.empty() && back.counts.empty()) << name;
  }
  // One of the two columns alone does not make a linked table.
  {
    // The inner block closes the stream, so the row is on disk before LoadTable opens the file.
    std::ofstream out(dir / "half.csv");
    out << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\",\"count\"\n1,1,100,100,3\n";
  }
  EXPECT_FALSE(LoadTable(dir / "half.csv", 100).linked);
  // A linked table without a length and count per row is not written.
  table.linked = true;
  // The mismatch is the caller's mistake and throws logic_error, unlike damaged input files, which
  // give runtime_error below. The throw must leave no file behind.
  EXPECT_THROW(SaveTable(table, dir / "bad.csv", TableFormat::Csv, 100), std::logic_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.csv"));
}

TEST(LinkedTable, DamagedLengthsAndCountsAreRefusedByRow) {
  TempDir dir;
  const struct {
    std::string length, count, message;
  } csvCases[] = {{"0", "1", "line 2: length [frames] '0' is not a whole number from 1"},
                  {"2", "1.5", "line 2: count '1.5' is not a whole number from 1"},
                  {"2", "-3", "line 2: count '-3'"},
                  {"x", "1", "'x' is not a number"}};
  for (const auto& c : csvCases) {
    {
      std::ofstream out(dir / "bad.csv");
      out << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\",\"length [frames]\",\"count\"\n1,1,100,100," << c.length
          << ',' << c.count << "\n";
    }
    try {
      LoadTable(dir / "bad.csv", 100);
      ADD_FAILURE() << "read " << c.length << ", " << c.count;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  LocalizationTable table = LinkedTable(false);
  // Index 2 is the third event, and the message counts rows from 1, hence "row 3" below.
  table.counts[2] = 0;
  // Saving has to accept the count of 0: the vectors still have one entry per row, and the range
  // is checked on loading. A throw here would be outside the try and fail the test.
  SaveTable(table, dir / "bad.hdf5", TableFormat::Hdf5, 100);
  try {
    LoadTable(dir / "bad.hdf5", 100);
    ADD_FAILURE() << "read a count of 0";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("row 3: n 0 is out of range"), std::string::npos) << e.what();
  }
}

TEST(LinkedTable, LinkWritesAndFilterKeepsAndSelectsThem) {
  // Emitters on for 1 to 4 frames at a time: their events have those lengths and counts.
  TempDir dir;
  // The fixed seed gives the same jitter on each run.
  std::mt19937 rng(5);
  std::normal_distribution<double> jitter(0, 0.05);
  {
    std::ofstream out(dir / "locs.csv");
    out << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\",\"crlb_x [nm]\",\"crlb_y [nm]\"\n";
    int id = 0;
    // Rows are grouped by site, so the frame column restarts (1, then 1 2, then 1 2 3) and linking
    // cannot count on input sorted by frame. The 20 sites give 5 * (1 + 2 + 3 + 4) = 50 rows.
    for (int site = 0; site < 20; ++site)
      for (int frame = 0; frame < 10; ++frame)
        if (frame < 1 + site % 4)  // site s is on in frames 0 ... s % 4
          out << ++id << ',' << frame + 1 << ',' << (5.5 + 6 * site + jitter(rng)) * 100 << ','
              << (5.5 + jitter(rng)) * 100 << ",5,5\n";
  }
  for (const char* events : {"events.csv", "events.hdf5"}) {
    SCOPED_TRACE(events);
    CommandRun run = Pinpoint("link " + dir / "locs.csv" + " -o " + dir / events + " --max-dark 0");
    ASSERT_EQ(run.status, 0) << run.output;
    const LocalizationTable linked = LoadTable(dir / events, 100);
    ASSERT_TRUE(linked.linked);
    // One event per site: the sites lie 6 pixels apart, far beyond the jitter of 0.05, and have no
    // gap in their frames, which is also why length equals count below.
    ASSERT_EQ(linked.locs.size(), 20u);
    for (size_t e = 0; e < linked.locs.size(); ++e) {
      // Recovers the site from the position, so the order of events in the table does not matter:
      // site 3 was written near 23.5 pixels, and (23.5 - 5) / 6 = 3.08 rounds to 3.
      const int site = int(std::lround((linked.locs[e].x - 5) / 6));
      EXPECT_EQ(linked.counts[e], 1 + site % 4) << "event " << e;
      EXPECT_EQ(linked.lengths[e], 1 + site % 4) << "event " << e;
    }
    const std::string kept = std::string("long_") + events;
    // Sites with s % 4 of 2 or 3 have counts of 3 or 4, which makes 10 of 20. The length condition
    // drops nothing here, but it shows that the column can be named.
    run = Pinpoint("filter " + dir / events + " -o " + dir / kept + " --where \"count >= 3 and length <= 4\"");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("10 of 20 localizations kept"), std::string::npos) << run.output;
    const LocalizationTable filtered = LoadTable(dir / kept, 100);
    ASSERT_TRUE(filtered.linked);
    ASSERT_EQ(filtered.locs.size(), 10u);
    for (size_t e = 0; e < filtered.locs.size(); ++e) {
      const int site = int(std::lround((filtered.locs[e].x - 5) / 6));
      EXPECT_EQ(filtered.counts[e], 1 + site % 4) << "event " << e;
      EXPECT_GE(filtered.counts[e], 3);
    }
  }
  // On an ordinary table the columns do not exist.
  const CommandRun run = Pinpoint("filter " + dir / "locs.csv" + " -o " + dir / "none.csv" + " --where \"count > 1\"");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("unknown column 'count'"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pinpoint::cli::testing
