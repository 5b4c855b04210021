/*
 * Checks the search order, the not-found text and the launch errors against a temporary folder.
 * The fixture gives each test fresh settings with folders named under `root` and an environment
 * read from the map `env`, so the machine's own variables play no part. Tests fill `env`, create
 * files with `install` and read the result through `found`, which returns either a path relative
 * to `root` or the error text.
 */
#include "ab_host/launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace gw::ab_host {
namespace {

namespace fs = std::filesystem;

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `root` can be set
    // only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "gw-discovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    settings.resource_folder = root / "resources";
    settings.program_folder = root / "program";
    // The trailing slash is deliberate: the other folders have none, so both ways of joining a
    // sub-path are covered.
    settings.source_folder = root / "src/";
    // Looks into `env` at the time of the call, so a test can change variables between two
    // searches.
    settings.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates an executable file (and its folders) under the root.
  std::string install(const std::string& relative) {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  std::string found(const std::optional<std::string>& preferred = std::nullopt) {
    auto r = locate_executable(settings, preferred);
    if (!r) return r.error_text();
    return fs::relative(*r, root).string();
  }

  fs::path root;
  std::map<std::string, std::string> env;
  LaunchSettings settings;
};

TEST_F(Discovery, TheSearchWalksItsCandidatesInOrder) {
  // Nothing is installed yet, so the error lists all eight candidates: the preferred path without
  // its surrounding blanks, resources, program, two under each of the variables, and the source
  // tree.
  env["LOCALAPPDATA"] = (root / "local").string();
  env["ProgramFiles"] = (root / "programs/").string();
  EXPECT_EQ(
      found("  " + (root / "missing.exe").string() + "\t"),
      "Mixloft was not found. Checked: " + (root / "missing.exe").string() + ", " +
          (root / "resources/Gigwarden Mixloft.exe").string() + ", " +
          (root / "program/Gigwarden Mixloft.exe").string() + ", " +
          (root / "local/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe").string() + ", " +
          (root / "local/Gigwarden Mixloft/Gigwarden Mixloft.exe").string() + ", " +
          (root / "programs/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe").string() + ", " +
          (root / "programs/Gigwarden Mixloft/Gigwarden Mixloft.exe").string() + ", " +
          (root / "src/../../prototype-host/build/GigwardenABHost_artefacts/Release/Gigwarden Mixloft.exe").string());

  // Each found candidate hides every later one; a preferred path that is not there does not stop the search.
  struct Step {
    std::string install;
    std::optional<std::string> preferred;
    std::string found;
  };
  // The steps run from the lowest rank to the highest and no file is removed, so each one shows
  // that its candidate wins over all those installed before it. The last one wraps the preferred
  // path in a two-byte and a three-byte white space character, which trimming must remove.
  const Step steps[] = {
      {"programs/Gigwarden Mixloft/Gigwarden Mixloft.exe", "/nowhere/x.exe",
       "programs/Gigwarden Mixloft/Gigwarden Mixloft.exe"},
      {"programs/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe", std::nullopt,
       "programs/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe"},
      {"local/Gigwarden Mixloft/Gigwarden Mixloft.exe", " ", "local/Gigwarden Mixloft/Gigwarden Mixloft.exe"},
      {"local/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe", std::nullopt,
       "local/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe"},
      {"program/Gigwarden Mixloft.exe", std::nullopt, "program/Gigwarden Mixloft.exe"},
      {"resources/Gigwarden Mixloft.exe", std::nullopt, "resources/Gigwarden Mixloft.exe"},
      {"alternate.exe", std::nullopt, "alternate.exe"},
      {"named.exe", std::nullopt, "named.exe"},
      {"preferred.exe", " \u00a0" + (root / "preferred.exe").string() + "\u3000", "preferred.exe"},
  };
  for (const Step& s : steps) {
    install(s.install);
    // The two path variables are set only at their own step; before that they are absent and add
    // no candidate.
    if (s.install == "alternate.exe") env["GIGWARDEN_AB_HOST_PATH"] = (root / "alternate.exe").string();
    if (s.install == "named.exe") env["GIGWARDEN_MIXLOFT_PATH"] = (root / "named.exe").string();
    EXPECT_EQ(found(s.preferred), s.found) << s.install;
  }
}

TEST_F(Discovery, TheNotFoundTextListsOnlyTheCandidatesThatWereSearched) {
  // Paths are joined by commas, so their number is the commas plus one, provided no path contains
  // a comma.
  const auto count = [&](const std::optional<std::string>& preferred) {
    auto r = locate_executable(settings, preferred);
    EXPECT_FALSE(r.ok());
    const std::string text = r.error_text();
    return 1 + std::count(text.begin(), text.end(), ',');
  };
  env["LOCALAPPDATA"] = (root / "local").string();
  env["ProgramFiles"] = (root / "programs").string();
  // Seven: resources, program, two under each of the two variables, and the source tree. A blank
  // preferred path adds nothing.
  EXPECT_EQ(count(std::nullopt), 7);
  EXPECT_EQ(count(" \t"), 7);
  env["GIGWARDEN_MIXLOFT_PATH"] = (root / "a.exe").string();
  env["GIGWARDEN_AB_HOST_PATH"] = (root / "b.exe").string();
  // The preferred path and the two path variables raise seven to ten.
  EXPECT_EQ(count("c.exe"), 10);
  // A shipped build has no source-tree candidate.
  settings.source_folder.reset();
  EXPECT_EQ(count("c.exe"), 9);
}

TEST_F(Discovery, AVariableIsUsedAsItStandsAndAFolderCountsAsFound) {
  // The leading space is kept, which turns the value into a relative path that does not exist;
  // hence the two spaces after "Checked:" in the expected text.
  env["GIGWARDEN_MIXLOFT_PATH"] = " " + root.string();
  EXPECT_EQ(
      found(),
      "Mixloft was not found. Checked:  " + root.string() + ", " + (root / "resources/Gigwarden Mixloft.exe").string() +
          ", " + (root / "program/Gigwarden Mixloft.exe").string() + ", " +
          (root / "src/../../prototype-host/build/GigwardenABHost_artefacts/Release/Gigwarden Mixloft.exe").string());
  // Without the space the value names an existing folder. The search accepts it, and the mistake
  // shows only at launch, because a folder cannot be executed.
  env["GIGWARDEN_MIXLOFT_PATH"] = root.string();
  auto folder = locate_executable(settings, std::nullopt);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(launch(*folder).error_text(), "could not launch Mixloft: Permission denied (os error 13)");
  EXPECT_EQ(launch(root / "missing").error_text(), "could not launch Mixloft: No such file or directory (os error 2)");
}

TEST_F(Discovery, PathsThatAreNotTextAreShownWithReplacementCharacters) {
  settings.resource_folder.reset();
  // The byte 0xFF never occurs in UTF-8. With the other folders reset and no variables set, this
  // is the only candidate, so the text holds a single path.
  settings.program_folder = root / "bad\xff";
  settings.source_folder.reset();
  EXPECT_EQ(found(), "Mixloft was not found. Checked: " + root.string() + "/bad\uFFFD/Gigwarden Mixloft.exe");
}

}  // namespace
}  // namespace gw::ab_host
