#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "printer_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace printer_test;

std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PathPrinter, CreatesTheFileThenAppends) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "lp0";
  Sender sender;
  const mode_t old_mask = ::umask(027);
  auto first = sender.send(path(file.string()), bytes(std::string("one\0", 4)));
  ::umask(old_mask);
  EXPECT_EQ(first.result, 1u);
  EXPECT_EQ(content(file), std::string("one\0", 4));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the file-creation mask

  EXPECT_EQ(sender.send(path(file.string()), bytes("two")).result, 1u);
  EXPECT_EQ(content(file), std::string("one\0two", 7));
}

TEST(PathPrinter, ExistingContentIsKept) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "journal";
  std::ofstream(file) << "earlier\n";
  Sender sender;
  EXPECT_EQ(sender.send(path(file.string()), bytes("later")).result, 1u);
  EXPECT_EQ(content(file), "earlier\nlater");
}

TEST(PathPrinter, FailuresAreOffline) {
  testing_support::TempDir dir;
  const auto no_dir = (dir.path() / "missing" / "lp0").string();
  const auto a_dir = dir.path().string();
  Sender sender;
  for (const auto& p : {no_dir, a_dir}) {
    auto out = sender.send(path(p), bytes("x"), {10ms});
    EXPECT_EQ(out.result, std::unexpected(Failure::Offline)) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(no_dir));
}

TEST(PathPrinter, DeviceThatRefusesWritesIsOffline) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Sender sender;
  EXPECT_EQ(sender.send(path("/dev/full"), bytes("x")).result, std::unexpected(Failure::Offline));
}

}  // namespace
