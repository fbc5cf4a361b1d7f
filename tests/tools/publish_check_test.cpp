// talmor-publish check against a real nginx serving a mirror root filled by talmor-publish:
// the verdict, the finding for each fault a launcher would meet, and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines linesOf(const std::string& text) {
  Lines lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class PublishCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeTestFile(dir_.sub("client/Main.app/Contents/MacOS/Main"), "main", 0755);
    test::writeTestFile(dir_.sub("client/Data/a.bmd"), "alpha");
    test::writeTestFile(dir_.sub("client/Data/b.bmd"), std::string(300000, 'b'));
    test::writeTestFile(dir_.sub("client/Data/copy.bmd"), "alpha");
    const std::string bundle = dir_.sub("Talmor.app");
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(test::arm64Fixture(), bundle + "/Contents/MacOS/Talmor");
    fs::permissions(bundle + "/Contents/MacOS/Talmor", fs::perms(0755));
    test::makeZip(dir_.sub("release.zip"), "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"}]");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"client", dir_.sub("client"), root_},
          {"update", bundle, root_, "--version", "9"},
          {"keygen", dir_.sub("release.key"), dir_.sub("release.pub")},
          {"release", root_ + "/releases", "--key", dir_.sub("release.key"), "--version", "3",
           "--archive", dir_.sub("release.zip"), "--entry", "bin/Game.exe", "--news", ""}}) {
      test::LauncherRun run = test::runProgram(TALMOR_PUBLISH_PATH, args);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    releaseKey_ = test::readTestFile(dir_.sub("release.pub")).substr(0, 64);
    mirror_ = std::make_unique<test::NginxMirror>(root_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
  }

  test::LauncherRun check(const std::vector<std::string>& extra = {}, bool trusted = true) {
    std::vector<std::string> args = {"check",    mirror_->base(), "--release",
                                     releases(), "--release-key", releaseKey_};
    if (trusted) args.insert(args.end(), {"--ca-file", test::testTls().caFile});
    args.insert(args.end(), extra.begin(), extra.end());
    return test::runProgram(TALMOR_PUBLISH_PATH, args);
  }
  std::string releases() const {
    return mirror_->base().substr(0, mirror_->base().size() - 7) + "releases/";
  }
  std::string object(const std::string& content) const {
    return root_ + "/client/o/" + sha256Hex(content);
  }
  std::string objectUrl(const std::string& content) const {
    return mirror_->base() + "o/" + sha256Hex(content);
  }

  test::ScopedTempDir dir_;
  std::string root_ = dir_.sub("mirror");
  std::string releaseKey_;
  std::unique_ptr<test::NginxMirror> mirror_;
};

TEST_F(PublishCheckTest, AMirrorPublishedByTheToolPassesEverything) {
  test::LauncherRun run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.err, "");  // no terminal: no progress line
  const Lines lines = linesOf(run.out);
  ASSERT_FALSE(lines.empty());
  const int64_t bytes = 4 + 5 + 300000;
  EXPECT_EQ(lines.back(),
            "Итог: записей 4, объектов 3, байт " + std::to_string(bytes) + ", ошибок нет");
  const std::string package = root_ + "/updates/Talmor-macOS.zip";
  EXPECT_EQ(run.out.find("ОШИБКА"), std::string::npos);
  EXPECT_NE(
      run.out.find("Обновление: версия 9, " + mirror_->updateBase() + "Talmor-macOS.zip " +
                   std::to_string(fs::file_size(package)) + " байт, sha256 " + sum(package).digest),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Выпуск 3: " + releases()), std::string::npos) << run.out;

  // A manifest of another name is asked for under that name.
  run = check({"--manifest-name", "manifest-other.json"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("ОШИБКА " + mirror_->base() +
                         "manifest-other.json: Сервер обновлений ответил 404\n"),
            std::string::npos)
      << run.out;
}

TEST_F(PublishCheckTest, NamesEveryFaultALauncherWouldMeetWithItsUrl) {
  const std::string manifest = root_ + "/client/manifest-macos.json";
  const std::string ready = root_ + "/updates/ready.json";
  const std::string package = root_ + "/updates/Talmor-macOS.zip";
  const std::string readyUrl = mirror_->updateBase() + "ready.json";
  const std::string packageUrl = mirror_->updateBase() + "Talmor-macOS.zip";
  auto announce = [&](const std::string& zip) {
    fs::copy_file(zip, package, fs::copy_options::overwrite_existing);
    test::writeTestFile(ready,
                        "{\"version\":9,\"macos\":{\"sha256\":\"" + sum(zip).digest + "\"}}");
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"a missing object", [&] { fs::remove(object("alpha")); }, objectUrl("alpha"),
       "Сервер обновлений ответил 404 (файл Data/a.bmd)"},
      {"an object with other bytes", [&] { test::writeTestFile(object("main"), "MAIN"); },
       objectUrl("main"),
       "содержимое не совпадает с SHA-256 в его имени (файл Main.app/Contents/MacOS/Main)"},
      {"a short object", [&] { test::writeTestFile(object("main"), "mai"); }, objectUrl("main"),
       "пришло 3 байт из 4, указанных в списке файлов (файл Main.app/Contents/MacOS/Main)"},
      {"a long object", [&] { test::writeTestFile(object("main"), "mainmain"); }, objectUrl("main"),
       "пришло больше 4 байт, указанных в списке файлов (файл Main.app/Contents/MacOS/Main)"},
      {"an entry the launcher refuses",
       [&] {
         test::writeTestFile(manifest, "{\"files\":[{\"p\":\"a\",\"h\":\"" + sha256Hex("") +
                                           "\"},{\"p\":\"a/../b\",\"h\":\"" + sha256Hex("") +
                                           "\"}]}");
       },
       mirror_->base() + "manifest-macos.json",
       "Неверный список файлов: запись 2 (a/../b): такой путь лаунчер не примет"},
      {"no manifest", [&] { fs::remove(manifest); }, mirror_->base() + "manifest-macos.json",
       "Сервер обновлений ответил 404"},
      {"a ready record that is no JSON", [&] { test::writeTestFile(ready, "{\"version\":"); },
       readyUrl, "Неверный ready.json"},
      {"a ready record with another digest",
       [&] {
         test::writeTestFile(ready,
                             "{\"version\":9,\"macos\":{\"sha256\":\"" + sha256Hex("x") + "\"}}");
       },
       packageUrl, "Контрольная сумма обновления не совпала"},
      {"a package for Intel",
       [&] {
         test::launcherPackage(test::x86_64Fixture()).write(dir_.sub("intel.zip"));
         announce(dir_.sub("intel.zip"));
       },
       packageUrl,
       "Talmor.app/Contents/MacOS/Talmor в пакете собран не для arm64: лаунчер такой пакет не "
       "примет"},
      {"a package whose executable cannot be started",
       [&] {
         test::TestZip()
             .folder("Talmor.app/")
             .fileFrom("Talmor.app/Contents/MacOS/Talmor", test::arm64Fixture(), 0100644)
             .write(dir_.sub("plain.zip"));
         announce(dir_.sub("plain.zip"));
       },
       packageUrl,
       "Talmor.app/Contents/MacOS/Talmor в пакете без права на запуск (chmod +x): лаунчер такой "
       "пакет не примет"},
      {"a package with an entry beside the bundle",
       [&] {
         test::launcherPackage(test::arm64Fixture())
             .file("README.txt", "beside")
             .write(dir_.sub("beside.zip"));
         announce(dir_.sub("beside.zip"));
       },
       packageUrl, "Пакет не пройдёт проверку лаунчера: Некорректный путь в обновлении"},
      {"a release signed by another key",
       [&] {
         test::OpensslSigner other;
         test::writeTestFile(root_ + "/releases/release.json", other.envelope("{\"Version\":3}"));
       },
       releases() + "release.json", "Неверная подпись или формат обновления"},
      {"a damaged release archive",
       [&] {
         const std::string digest = sum(dir_.sub("release.zip")).digest;
         test::writeTestFile(root_ + "/releases/" + digest + ".zip", "damaged");
       },
       releases() + sum(dir_.sub("release.zip")).digest + ".zip", "Контрольная сумма не совпала"},
  };
  const std::string pristine = dir_.sub("pristine");
  fs::copy(root_, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    c.change();
    test::LauncherRun run = check();
    EXPECT_EQ(run.exitStatus, 1);
    const Lines lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ОШИБКА " + c.url + ": " + c.reason),
              lines.end())
        << run.out;
    EXPECT_TRUE(lines.back().starts_with("Итог: ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(", ошибок 1: " + c.url + " — " + c.reason)) << lines.back();
  }
}

TEST_F(PublishCheckTest, WhatLaunchersAreNotOfferedIsNoFault) {
  fs::remove(root_ + "/updates/ready.json");
  test::LauncherRun run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_NE(run.out.find("Обновления: " + mirror_->updateBase() +
                         "ready.json нет (404), лаунчеры обновления не найдут\n"),
            std::string::npos)
      << run.out;

  // Launchers whose mirrors take credentials never update themselves; nginx ignores them here.
  run = check({"--auth", "player:secret:part"});
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_NE(run.out.find("Обновления лаунчера не проверены: лаунчеры, которым зеркала нужны с "
                         "паролем, себя не обновляют\n"),
            std::string::npos)
      << run.out;
}

TEST_F(PublishCheckTest, TrustsTheTestAuthorityOnlyWhenToldTo) {
  test::LauncherRun run = check({}, false);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("ОШИБКА " + mirror_->base() +
                         "manifest-macos.json: Сервер обновлений недоступен\n"),
            std::string::npos)
      << run.out;
}

TEST(PublishCheckCommandTest, RefusesAWrongCommandLine) {
  const std::string key(64, 'a');
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "нужна одна база зеркала"},
      {{"https://m.invalid/client/", "https://n.invalid/client/"}, "нужна одна база зеркала"},
      {{"http://m.invalid/client/"},
       "база зеркала — адрес https://, оканчивающийся на /client/, как в TALMOR_SYNC_BASES"},
      {{"https://m.invalid/files/"},
       "база зеркала — адрес https://, оканчивающийся на /client/, как в TALMOR_SYNC_BASES"},
      {{"https://m.invalid/client/", "--auth", "nocolon"}, "--auth ждёт пользователь:пароль"},
      {{"https://m.invalid/client/", "--release", "https://r.invalid/"},
       "--release и --release-key задаются вместе"},
      {{"https://m.invalid/client/", "--release", "https://r.invalid/", "--release-key",
        key.substr(1)},
       "--release-key ждёт 64 шестнадцатеричные цифры"},
      {{"https://m.invalid/client/", "--fast"}, "непонятный параметр --fast"},
      {{"https://m.invalid/client/", "--release", "http://r.invalid/", "--release-key", key},
       "база канала выпусков — адрес https://"},
      {{"https://m.invalid/client/", "--ca-file", "/nonexistent/ca.pem"},
       "open /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& [extra, reason] : cases) {
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::LauncherRun run = test::runProgram(TALMOR_PUBLISH_PATH, args);
    EXPECT_EQ(run.exitStatus, 2) << reason;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Использование: talmor-publish check ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + reason + "\n")) << run.err;
  }
}

}  // namespace
}  // namespace talmor
