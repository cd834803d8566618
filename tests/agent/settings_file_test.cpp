#include "cmd/agent/settings_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cmd/agent/log_file.hpp"
#include "cmd/agent/private_files.hpp"
#include "internal/base/log.hpp"
#include "tests/agent/env_guard.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace agent {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, on both platforms.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("agent-settings-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsFile, ParsesTheLinesAPersonOrAnInstallerWrites) {
  base::Result<std::vector<SettingsEntry>> r = parseSettingsText(
      "\xEF\xBB\xBF# written by hand\r\n"
      "SERVER_URL=https://control.example.test\r\n"
      "\r\n"
      "  AGENT_ACCOUNT = me@example.test  \n"
      "AGENT_PASSWORD=\"p=ss # not a comment\"\n"
      "TERMINAL_SHORT_PROMPT='$ '\n"
      "EMPTY=\n"
      "   # indented comment\n"
      "LAST=no line end");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<SettingsEntry> want = {
      {"SERVER_URL", "https://control.example.test"},
      {"AGENT_ACCOUNT", "me@example.test"},
      {"AGENT_PASSWORD", "p=ss # not a comment"},
      {"TERMINAL_SHORT_PROMPT", "$ "},
      {"EMPTY", ""},
      {"LAST", "no line end"},
  };
  EXPECT_EQ(*r, want);
}

TEST(SettingsFile, ABadLineIsNamedWithoutItsValue) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"A=1\nsecret-password-line\n", "line 2: no '=' (want NAME=VALUE)"},
      {"=secret-password\n", "line 1: the text before '=' is not a variable name"},
      {"1AB=secret-password\n", "line 1: the text before '=' is not a variable name"},
      {"A B=secret-password\n", "line 1: the text before '=' is not a variable name"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<SettingsEntry>> r = parseSettingsText(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << "a value leaked into the error";
  }
}

TEST(SettingsFile, AnUpdateRewritesItsKeyAndKeepsEverythingElse) {
  const std::string before = "# settings\nSERVER_URL=https://old.example.test\nKEEP=1\nSERVER_URL=https://older\n";
  const std::string after =
      updateSettingsText(before, {{"SERVER_URL", "https://new.example.test"}, {"KEEP", ""}, {"NEW", "x"}});
  base::Result<std::vector<SettingsEntry>> r = parseSettingsText(after);
  ASSERT_TRUE(r.ok());
  // The last line of a key is the one that counts when the file is read, so it is the one rewritten.
  const std::vector<SettingsEntry> want = {
      {"SERVER_URL", "https://old.example.test"}, {"KEEP", "1"}, {"SERVER_URL", "https://new.example.test"},
      {"NEW", "x"}};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(after.rfind("# settings", 0), 0u) << after;
}

TEST(SettingsFile, APrivateFileSetsItsVariablesOverTheEnvironment) {
  testenv::EnvGuard env;
  env.Set("AGENT_ACCOUNT", "from-environment");
  env.Set("AGENT_DEVICE_NAME", "kept");
  Folder dir;
  const std::string path = dir.File("agent.env");
  ASSERT_FALSE(replacePrivateFile(path, "AGENT_ACCOUNT=from-file\nSERVER_URL=https://file.example.test\n"));
  ASSERT_FALSE(applySettingsFile(path)) << path;
  EXPECT_STREQ(std::getenv("AGENT_ACCOUNT"), "from-file");
  EXPECT_STREQ(std::getenv("SERVER_URL"), "https://file.example.test");
  EXPECT_STREQ(std::getenv("AGENT_DEVICE_NAME"), "kept");
}

TEST(SettingsFile, AMissingOrOversizedFileIsAnError) {
  Folder dir;
  EXPECT_TRUE(applySettingsFile(dir.File("missing.env")));
  const std::string big = dir.File("big.env");
  ASSERT_FALSE(replacePrivateFile(big, std::string(kMaxSettingsFileBytes + 1, '#')));
  base::Error err = applySettingsFile(big);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("more than a settings file holds"), std::string::npos) << err.Message();
}

#ifndef _WIN32
TEST(SettingsFile, AFileOthersMayReadOrChangeIsRefused) {
  testenv::EnvGuard env;
  Folder dir;
  const std::string path = dir.File("agent.env");
  for (mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
    ASSERT_FALSE(replacePrivateFile(path, "AGENT_ACCOUNT=should-not-be-read\n"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    base::Error err = applySettingsFile(path);
    ASSERT_TRUE(err) << std::oct << mode;
    EXPECT_NE(err.Message().find("its group or other users may read or change it"), std::string::npos)
        << err.Message();
    EXPECT_EQ(std::getenv("AGENT_ACCOUNT"), nullptr) << "a refused file was applied";
  }
  // A link planted in its place is refused too, whatever it points at.
  const std::string target = dir.File("target.env");
  ASSERT_FALSE(replacePrivateFile(target, "AGENT_ACCOUNT=x\n"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_TRUE(applySettingsFile(path));
}

TEST(SettingsFile, FilesTheAgentMakesAreItsOwnAlone) {
  Folder dir;
  const std::string settings = dir.File("agent.env");
  ASSERT_FALSE(replacePrivateFile(settings, "A=1\n"));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Result<std::FILE*> log = openPrivateAppendFile(dir.File("agent.log"));
  ASSERT_TRUE(log.ok());
  std::fclose(*log);
  ASSERT_EQ(::stat(dir.File("agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST(LogFile, RotatesOnceAndBoundsWhatIsKept) {
  Folder dir;
  const std::string path = dir.File("agent.log");
  ASSERT_FALSE(logToFile(path, 1000));
  const std::string line(90, 'x');
  for (int i = 0; i < 50; ++i) base::Logf("line=%02d %s", i, line.c_str());
  base::SetLogWriter(nullptr);

  const std::string current = readAll(path);
  const std::string previous = readAll(path + ".1");
  EXPECT_LE(current.size(), 1000u);
  EXPECT_LE(previous.size(), 1000u);
  EXPECT_GT(previous.size(), 800u) << "the file was moved aside long before it was full";
  // Nothing lost at the seam: the newest lines are in the file, the ones just before in the moved one.
  EXPECT_NE(current.find("line=49 "), std::string::npos);
  const size_t firstInCurrent = std::stoul(current.substr(current.find("line=") + 5, 2));
  EXPECT_NE(previous.find(std::string("line=") + (firstInCurrent < 11 ? "0" : "") +
                          std::to_string(firstInCurrent - 1) + " "),
            std::string::npos)
      << previous;
  EXPECT_FALSE(fs::exists(path + ".2"));
}

}  // namespace
}  // namespace agent
