/*
 * Tests serve_files::writeOwnFile by preparing the target path in different ways before writing.
 * Each table row prepares the path, writes "new text", and then checks either the new content or
 * the expected error. Every row also confirms that a separate file, "precious", still holds its
 * text, so a refused write can never have gone through a link to it. A root-only test covers files
 * owned by another user and a path in a missing directory.
 */
#include "serve_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "cases.h"
#include "process.h"
#include "test_files.h"

namespace {

using test_support::readFile;

// One table row. `ok` decides whether the write must succeed, and `error` is compared only when it
// must fail, so rows that succeed carry an unused Error::Unexpected.
struct WriteCase {
  const char* name;
  // Prepares what lies at `path` before the write; `other` is a file outside it.
  std::function<void(const std::string& path, const std::string& other)> prepare;
  bool ok;
  Error error;
};
// Lets gtest print a failing parameter by its name.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteOwnFile : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteOwnFile, WritesOnlyOurOwnRegularFiles) {
  const auto& tc = GetParam();
  test_support::TempDir dir;
  std::string path = dir.file("sample.zone");
  std::string other = dir.file("precious");
  dir.write("precious", "keep me");
  // Runs after "precious" exists, so the link cases can point at it.
  tc.prepare(path, other);
  Status st = serve_files::writeOwnFile(path, "new text");
  if (tc.ok) {
    ASSERT_TRUE(st.ok()) << errorName(st.error());
    EXPECT_EQ(readFile(path), "new text");
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), tc.error);
  }
  EXPECT_EQ(readFile(other), "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOwnFile,
    ::testing::Values(
        WriteCase{"absent_file_is_created", [](auto&, auto&) {}, true, Error::Unexpected},
        WriteCase{"own_longer_file_is_truncated",
                  [](const std::string& p, auto&) { std::ofstream(p) << std::string(100, 'z'); },
                  true, Error::Unexpected},
        WriteCase{"symbolic_link_is_refused",
                  [](const std::string& p, const std::string& o) {
                    ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
                  },
                  false, Error::UnsafeFile},
        WriteCase{"dangling_symbolic_link_is_refused",
                  [](const std::string& p, const std::string& o) {
                    ASSERT_EQ(symlink((o + ".missing").c_str(), p.c_str()), 0);
                  },
                  false, Error::UnsafeFile},
        WriteCase{"hard_link_is_refused",
                  [](const std::string& p, const std::string& o) {
                    // The path and "precious" now share one inode, so writing through the path
                    // would change "precious".
                    ASSERT_EQ(link(o.c_str(), p.c_str()), 0);
                  },
                  false, Error::UnsafeFile},
        WriteCase{"fifo_is_refused_without_waiting",
                  [](const std::string& p, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false,
                  Error::UnsafeFile},
        WriteCase{"directory_is_refused",
                  [](const std::string& p, auto&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false,
                  Error::UnsafeFile}),
    test_support::CaseName());

TEST(WriteOwnFileOwner, FileOfAnotherUserIsRefused) {
  // Giving the file to another owner with chown needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  test_support::TempDir dir;
  std::string path = dir.file("theirs");
  dir.write("theirs", "their text");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(serve_files::writeOwnFile(path, "new").error(), Error::UnsafeFile);
  EXPECT_EQ(readFile(path), "their text");
  // A missing parent directory gives FileNotFound rather than UnsafeFile.
  EXPECT_EQ(serve_files::writeOwnFile("/nonexistent-dir/x", "new").error(), Error::FileNotFound);
}

}  // namespace
