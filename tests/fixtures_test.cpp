// pkt64dump on every bad-input fixture in tests/fixtures: the exit status and
// the number of lines each fixture states, and output identical to the
// straightforward reference dumper's.
#include "fuzz.h"
#include "reference_dump.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

using namespace pkt64::test;
namespace fs = std::filesystem;

namespace {

// Runs the reference dumper inside the test process, on streams over the given bytes, and returns
// the text it wrote.
std::string reference_output(std::string const& bytes)
{
    std::FILE* in = pkt64::fuzz::open_input(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
    pkt64::fuzz::Output out = pkt64::fuzz::open_output();
    if (in == nullptr || out.f == nullptr) throw std::runtime_error("no temporary stream");
    pkt64::reference::dump(in, out.f);
    std::fclose(in);
    return pkt64::fuzz::close_output(out);
}

int stated(std::string const& text, char const* key)
{
    std::smatch m;
    // Only digits match, so -1 can stand for a missing key: "# status: 1" gives 1. The key goes
    // into the pattern unescaped.
    if (!std::regex_search(text, m, std::regex(std::string("# ") + key + ": ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

}  // namespace

TEST(fixtures, each_gives_its_stated_status_and_lines)
{
    fs::path const dir = fresh_dir("fixtures");
    std::vector<fs::path> fixtures;
    for (auto const& e : fs::directory_iterator(PKT64_FIXTURES_DIR))
        if (e.path().extension() == ".hex") fixtures.push_back(e.path());
    // Directory order is unspecified; sorting keeps runs and their messages in the same order.
    std::sort(fixtures.begin(), fixtures.end());
    // Without a minimum, an empty directory would pass with nothing tested.
    ASSERT_GE(fixtures.size(), 10u);
    for (auto const& f : fixtures) {
        SCOPED_TRACE(f.filename().string());
        std::string const text = read_file(f);
        int const status = stated(text, "status"), lines = stated(text, "lines");
        // A failed ASSERT leaves the whole test, so later fixtures do not run and the directory is
        // not removed.
        ASSERT_GE(status, 0) << "no '# status:' line";
        ASSERT_GE(lines, 0) << "no '# lines:' line";
        std::string const bytes = pkt64::fuzz::from_hex(text);
        write_file(dir / "in.bin", bytes);
        Result const r = run(PKT64DUMP_PATH, {"pkt64dump", (dir / "in.bin").string()});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), lines);
        EXPECT_EQ(r.out, reference_output(bytes));
        // Standard error must stay empty even for a fixture that states a nonzero status.
        EXPECT_EQ(r.err, "");
    }
    fs::remove_all(dir);
}
