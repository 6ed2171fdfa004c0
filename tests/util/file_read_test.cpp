#include "util/file_read.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using k9::FileRead;
using k9::read_small_file;
using k9::test::TempFolder;

namespace {

struct ReadCase {
    const char* label;
    std::function<void(const fs::path&)> lay_out;  // what stands at the name
    FileRead::State state;
    const char* bytes;
    const char* why;  // part of the reason given ("" when read or missing)
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class SmallFile : public ::testing::TestWithParam<ReadCase> {};

}  // namespace

TEST_P(SmallFile, ReadWholeOrToldWhyNot) {
    const ReadCase& c = GetParam();
    TempFolder tmp;
    const fs::path file = tmp / "loca.cfg";
    c.lay_out(file);
    const FileRead r = read_small_file(file, 16);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    if (c.state != FileRead::State::unreadable) {
        EXPECT_EQ(r.why, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallFile,
    ::testing::Values(
        ReadCase{"file", [](const fs::path& f) { k9::test::write_file(f, "1252 de"); }, FileRead::State::read,
                 "1252 de", ""},
        ReadCase{"empty_file", [](const fs::path& f) { k9::test::write_file(f, ""); }, FileRead::State::read, "", ""},
        ReadCase{"missing", [](const fs::path&) {}, FileRead::State::missing, "", ""},
        ReadCase{"folder", [](const fs::path& f) { fs::create_directories(f / "inner"); },
                 FileRead::State::unreadable, "", "folder"},
        ReadCase{"larger_than_the_bound", [](const fs::path& f) { k9::test::write_file(f, std::string(17, 'x')); },
                 FileRead::State::unreadable, "", "larger than 16 bytes"}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.label); });
