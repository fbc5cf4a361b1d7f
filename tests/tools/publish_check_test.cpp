// talmor-publish check against a real nginx serving a mirror root filled by talmor-publish:
// the verdict, the finding for each fault a launcher would meet, and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/published_client.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. Without a final
// newline `end` is npos, and substr cuts the oversized count down to what is left. Empty text
// gives no lines, which is why callers assert that the result is not empty before they use back().
Lines linesOf(const std::string& text) {
  Lines lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Every test gets its own mirror root with a client, an update of version 9 and a signed release
// 3, served by a running nginx. Tests damage files under root_ and run the check again without
// restarting the server. root_ needs dir_ initialised first, and mirror_ comes last so that it is
// destroyed before the folder it serves.
class PublishCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeStartableClient(dir_.sub("client"));
    test::writeTestFile(dir_.sub("client/Data/a.bmd"), "alpha");
    test::writeTestFile(dir_.sub("client/Data/b.bmd"), std::string(300000, 'b'));
    // The same bytes as a.bmd, so two manifest entries share one object. The counts of entries and
    // objects expected below differ because of this file.
    test::writeTestFile(dir_.sub("client/Data/copy.bmd"), "alpha");
    const std::string bundle = dir_.sub("Talmor.app");
    test::writeLauncherBundle(bundle, 9);
    test::makeZip(dir_.sub("release.zip"), "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"}]");
    // The order matters for the last two commands: keygen writes the key file that release then
    // signs with.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"client", dir_.sub("client"), root_},
          {"update", bundle, root_, "--version", "9"},
          {"keygen", dir_.sub("release.key"), dir_.sub("release.pub")},
          {"release", root_ + "/releases", "--key", dir_.sub("release.key"), "--version", "3",
           "--archive", dir_.sub("release.zip"), "--entry", "bin/Game.exe", "--news", ""}}) {
      test::LauncherRun run = test::runProgram(TALMOR_PUBLISH_PATH, args);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    // Keeps the 64 hexadecimal digits that --release-key takes and drops whatever follows them in
    // the file.
    releaseKey_ = test::readTestFile(dir_.sub("release.pub")).substr(0, 64);
    mirror_ = std::make_unique<test::NginxMirror>(root_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
  }

  // Runs the check against the fixture's mirror and its release channel. `extra` goes at the end
  // of the command line. With `trusted` false the --ca-file option is left out, so the tool is not
  // told about the authority behind the test certificate.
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
  // Objects are named by the SHA-256 of their content, so a test finds the file from the bytes it
  // published. After a test overwrites the file, the name still stands for the old bytes.
  // objectUrl gives the address of the same object.
  std::string object(const std::string& content) const {
    return root_ + "/client/o/" + sha256Hex(content);
  }
  std::string objectUrl(const std::string& content) const {
    return mirror_->base() + "o/" + sha256Hex(content);
  }
  // Replaces every `from` in the file at `path` by `to`.
  static void edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = test::readTestFile(path);
    ASSERT_NE(text.find(from), std::string::npos) << from;
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. Text without `from` fails the assertion above and leaves the file unwritten,
    // so a change in the manifest's format cannot turn a case into one that changes nothing.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    test::writeTestFile(path, text);
  }
  std::string manifestVersion() const {
    const std::string text = test::readTestFile(root_ + "/client/manifest-macos.json");
    // Takes the text from offset 11 up to the first comma. This holds only while the version is
    // the manifest's first member, follows an opening of exactly 11 characters and has no spaces
    // around it.
    return text.substr(11, text.find(',') - 11);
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
  // The sum of the distinct objects: "alpha" counts once with its 5 bytes although two entries use
  // it. Without the Main executable the terms add up to 300026. The three files written in SetUp
  // and the four of the startable client make 7 entries, and the shared object leaves 6 objects.
  const int64_t bytes = 5 + 300000 + fs::file_size(test::arm64Fixture()) + 10 + 7 + 4;
  EXPECT_EQ(lines.back(),
            "Итог: записей 7, объектов 6, байт " + std::to_string(bytes) + ", ошибок нет");
  const std::string manifest = root_ + "/client/manifest-macos.json";
  // Looked up among whole lines, so text before or after the expected line fails the test. The
  // digest is computed from the file on disk, which ties the report to the bytes that nginx
  // serves.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Зеркало " + mirror_->base() + ": список файлов версии " +
                          manifestVersion() + ", sha256 " + sum(manifest).digest +
                          "; ready.json версии 9"),
            lines.end())
      << run.out;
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
  // The manifest under its usual name is still in place, so the 404 shows that the option really
  // changes the address asked for.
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
  // Puts a package in place together with a ready record that carries its digest. Without the
  // matching digest the check would stop at the checksum and never reach the fault inside the
  // package. The record keeps saying version 9.
  auto announce = [&](const std::string& zip) {
    fs::copy_file(zip, package, fs::copy_options::overwrite_existing);
    test::writeTestFile(ready,
                        "{\"version\":9,\"macos\":{\"sha256\":\"" + sum(zip).digest + "\"}}");
  };
  // `url` and `reason` are computed while the table is built, before any `change` runs, so they
  // must describe the mirror as published. `change` runs later and captures the locals above by
  // reference.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string url;
    std::string reason;
  };
  // Each case must lead to exactly one finding, because the loop expects a count of one. The
  // missing "alpha" object shows how this works with shared content: two entries need it, but the
  // finding names only Data/a.bmd.
  const Case cases[] = {
      {"a missing object", [&] { fs::remove(object("alpha")); }, objectUrl("alpha"),
       "Сервер обновлений ответил 404 (файл Data/a.bmd)"},
      {"an object with other bytes", [&] { test::writeTestFile(object("font"), "FONT"); },
       objectUrl("font"),
       "содержимое не совпадает с SHA-256 в его имени (файл Main.app/Contents/MacOS/fonts/a.ttf)"},
      {"a short object", [&] { test::writeTestFile(object("font"), "fon"); }, objectUrl("font"),
       "пришло 3 байт из 4, указанных в списке файлов (файл Main.app/Contents/MacOS/fonts/a.ttf)"},
      {"a long object", [&] { test::writeTestFile(object("font"), "fontfont"); },
       objectUrl("font"),
       "пришло больше 4 байт, указанных в списке файлов (файл Main.app/Contents/MacOS/fonts/a.ttf)"},
      // A client no launcher could start, judged by the launcher's own checks.
      {"a published Main without an execute bit",
       [&] { edit(manifest, ",\"x\":true", ""); }, mirror_->base() + "manifest-macos.json",
       "Main.app/Contents/MacOS/Main без права на запуск (chmod +x): лаунчеры запишут его без "
       "этого права, и игра не запустится"},
      {"a published x86_64 Main",
       [&] {
         // The Intel executable is stored under its own digest, and the manifest gets both that
         // digest and the new size. If either were left as it was, the object would not match its
         // entry and the finding would be about the download, not about the processor.
         const std::string intel = test::readTestFile(test::x86_64Fixture());
         const std::string arm = test::readTestFile(test::arm64Fixture());
         test::writeTestFile(object(intel), intel);
         edit(manifest, sha256Hex(arm), sha256Hex(intel));
         edit(manifest, "\"s\":" + std::to_string(arm.size()),
              "\"s\":" + std::to_string(intel.size()));
       },
       mirror_->base() + "manifest-macos.json",
       "Лаунчер не запустит клиент: Требуется Mac с процессором Apple (M1 и новее)"},
      {"published data at the top instead of beside Main",
       [&] { edit(manifest, "Main.app/Contents/MacOS/fonts/", "fonts/"); },
       mirror_->base() + "manifest-macos.json",
       "Лаунчер не запустит клиент: Не хватает игровых данных: fonts/*.ttf"},
      {"a published folder above the client",
       [&] { edit(manifest, "\"Main.app/", "\"DaZedi/Main.app/"); },
       mirror_->base() + "manifest-macos.json",
       "Лаунчер не запустит клиент: Нужен комплект DaZedi для macOS с Data и fonts в " +
           mirror_->base().substr(0, mirror_->base().size() - 1) + " (клиент лежит в " +
           mirror_->base() + "DaZedi: укажи эту папку)"},
      {"a package that says another version than ready.json",
       [&] {
         // Built and published into a separate root, so the mirror's own package is untouched
         // until announce copies this one over it. The package then says 8 while the ready record
         // says 9.
         test::writeLauncherBundle(dir_.sub("Other.app"), 8);
         ASSERT_EQ(test::runProgram(TALMOR_PUBLISH_PATH,
                                    {"update", dir_.sub("Other.app"), dir_.sub("other")})
                       .exitStatus,
                   0);
         announce(dir_.sub("other/updates/Talmor-macOS.zip"));
       },
       packageUrl,
       "В ready.json версия 9, а CFBundleVersion в Contents/Info.plist пакета — 8: лаунчеры "
       "версии 8 находили бы это обновление при каждом запуске"},
      {"an entry the launcher refuses",
       [&] {
         // The first entry has an acceptable path and the second climbs with "..". The finding
         // says entry 2, so entries are counted from one.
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
         // A well-formed digest of other content. The record still parses, so the finding belongs
         // to the package's address and not to ready.json.
         test::writeTestFile(ready,
                             "{\"version\":9,\"macos\":{\"sha256\":\"" + sha256Hex("x") + "\"}}");
       },
       packageUrl, "Контрольная сумма обновления не совпала"},
      {"a package for Intel",
       [&] {
         // The record announces this package with its true digest, which leaves the processor type
         // as the reason for refusing it.
         test::launcherPackage(test::x86_64Fixture()).write(dir_.sub("intel.zip"));
         announce(dir_.sub("intel.zip"));
       },
       packageUrl,
       "Talmor.app/Contents/MacOS/Talmor в пакете собран не для arm64: лаунчер такой пакет не "
       "примет"},
      {"a package whose executable cannot be started",
       [&] {
         // Mode 0100644 is a regular file without an execute bit. The executable is the arm64 one,
         // so the processor check has nothing to object to. The archive also has no Info.plist,
         // yet the expected finding is the permission.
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
         // Starts from the arm64 package and adds one file outside Talmor.app/, which is enough
         // for the package to be refused.
         test::launcherPackage(test::arm64Fixture())
             .file("README.txt", "beside")
             .write(dir_.sub("beside.zip"));
         announce(dir_.sub("beside.zip"));
       },
       packageUrl, "Пакет не пройдёт проверку лаунчера: Некорректный путь в обновлении"},
      {"a release signed by another key",
       [&] {
         // The payload names the published version 3, but the signer is not the one whose public
         // key is passed as --release-key.
         test::OpensslSigner other;
         test::writeTestFile(root_ + "/releases/release.json", other.envelope("{\"Version\":3}"));
       },
       releases() + "release.json", "Неверная подпись или формат обновления"},
      {"a damaged release archive",
       [&] {
         // The archive is stored under its digest. Writing other bytes under that name leaves the
         // signed release record as it was, so the finding is about the archive.
         const std::string digest = sum(dir_.sub("release.zip")).digest;
         test::writeTestFile(root_ + "/releases/" + digest + ".zip", "damaged");
       },
       releases() + sum(dir_.sub("release.zip")).digest + ".zip", "Контрольная сумма не совпала"},
  };
  // The untouched copy from which the root is restored for each case. It lies beside the root, not
  // in it, so it is neither served nor deleted by the loop.
  const std::string pristine = dir_.sub("pristine");
  fs::copy(root_, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults left over from an earlier case would raise the count checked at the end. The root is
    // rebuilt under the same path because the running nginx was started with that path.
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    c.change();
    test::LauncherRun run = check();
    EXPECT_EQ(run.exitStatus, 1);
    const Lines lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty());
    // The finding must be a whole line of its own, with nothing after the reason.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ОШИБКА " + c.url + ": " + c.reason),
              lines.end())
        << run.out;
    EXPECT_TRUE(lines.back().starts_with("Итог: ")) << lines.back();
    // The count of one shows that the fault caused no further findings. The summary repeats the
    // address and the reason after the count.
    EXPECT_TRUE(lines.back().ends_with(", ошибок 1: " + c.url + " — " + c.reason)) << lines.back();
  }
}

TEST_F(PublishCheckTest, WhatLaunchersAreNotOfferedIsNoFault) {
  // With a single mirror a missing ready record is only remarked on and the exit status stays 0.
  // It becomes an error when another mirror in the same run has one, as the test with two bases
  // shows.
  fs::remove(root_ + "/updates/ready.json");
  test::LauncherRun run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_NE(run.out.find("Обновления: " + mirror_->updateBase() +
                         "ready.json нет (404), лаунчеры обновления не найдут\n"),
            std::string::npos)
      << run.out;

  // Launchers whose mirrors take credentials never update themselves; nginx ignores them here.
  run = check({"--auth", "player:secret:part"});
  // ready.json is still missing in this run. The message must nevertheless say that updates were
  // not checked, not that the record is absent.
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_NE(run.out.find("Обновления лаунчера не проверены: лаунчеры, которым зеркала нужны с "
                         "паролем, себя не обновляют\n"),
            std::string::npos)
      << run.out;
}

TEST_F(PublishCheckTest, TrustsTheTestAuthorityOnlyWhenToldTo) {
  test::LauncherRun run = check({}, false);
  EXPECT_EQ(run.exitStatus, 1);
  // The expected text ends where the TLS library's own wording starts, so that wording may vary.
  EXPECT_NE(run.out.find("ОШИБКА " + mirror_->base() +
                         "manifest-macos.json: Сервер обновлений недоступен (сертификат "
                         "подписан неизвестным центром сертификации: SSL certificate problem: "),
            std::string::npos)
      << run.out;
}

TEST_F(PublishCheckTest, SaysWhyAMirrorCannotBeReachedOnTheLineWhereItHappens) {
  const test::TestTls& tls = test::testTls();
  struct Case {
    const char* name;
    std::string certificate;  // empty: nobody listens
    std::string cause;
  };
  // Each cause ends in a colon and a space. The library's detail that follows is left out of the
  // comparison.
  const Case cases[] = {
      {"an expired certificate", tls.expiredCertFile, "срок действия сертификата истёк: "},
      {"a certificate for another host", tls.otherHostCertFile,
       "сертификат выдан для другого хоста: "},
      {"a refused connection", "", "соединение отклонено: на этом порту никто не принимает: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in use only for the case without a certificate, where no server is started. The other
    // cases replace it with the base of their own server.
    std::string base = "https://127.0.0.1:1/client/";
    std::unique_ptr<test::NginxMirror> server;
    if (!c.certificate.empty()) {
      // The cases differ only in the certificate. All use the same key file, so a certificate
      // added here must belong to that key or nginx will not start.
      server = std::make_unique<test::NginxMirror>([&](int port) {
        return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
               "  ssl_certificate " + c.certificate + ";\n  ssl_certificate_key " + tls.keyFile +
               ";\n  root " + root_ + ";\n}\n";
      });
      ASSERT_TRUE(server->running()) << server->startError();
      base = server->base();
    }
    const std::string updates = base.substr(0, base.size() - 7) + "updates/";
    // The manifest is asked for in both rounds and must fail with the same cause. With credentials
    // the tool skips the launcher update, so the finding for ready.json is expected only in the
    // round without them.
    for (const bool withAuth : {false, true}) {
      std::vector<std::string> args = {"check", base, "--ca-file", tls.caFile};
      if (withAuth) args.insert(args.end(), {"--auth", "player:secret"});
      test::LauncherRun run = test::runProgram(TALMOR_PUBLISH_PATH, args);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_NE(run.out.find("ОШИБКА " + base + "manifest-macos.json: Сервер обновлений "
                             "недоступен (" + c.cause),
                std::string::npos)
          << run.out;
      if (!withAuth) {
        EXPECT_NE(run.out.find("ОШИБКА " + updates + "ready.json: Сервер обновлений недоступен (" +
                               c.cause),
                  std::string::npos)
            << run.out;
      }
    }
  }
}

TEST_F(PublishCheckTest, ARefusingReleaseChannelSaysItsStatus) {
  // Unlike a missing ready.json, a missing release record is an error here, since the command line
  // names the release channel explicitly.
  fs::remove(root_ + "/releases/release.json");
  test::LauncherRun run = check();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("ОШИБКА " + releases() +
                         "release.json: Обновление недоступно (сервер ответил 404)\n"),
            std::string::npos)
      << run.out;

  // A whole host behind basic authentication refuses launchers, which send no credentials to
  // the release channel.
  const test::TestTls& tls = test::testTls();
  // Only /releases/ answers 401, while the client and the updates are served from the same root as
  // before. The return directive answers before nginx looks for a file, so the removed
  // release.json does not turn the status into 404.
  test::NginxMirror guarded([&](int port) {
    return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
           "  ssl_certificate " + tls.certFile + ";\n  ssl_certificate_key " + tls.keyFile +
           ";\n  root " + root_ + ";\n  location /releases/ { return 401; }\n}\n";
  });
  ASSERT_TRUE(guarded.running()) << guarded.startError();
  const std::string guardedReleases =
      guarded.base().substr(0, guarded.base().size() - 7) + "releases/";
  // Calls the tool directly because check() is tied to mirror_ and its addresses.
  run = test::runProgram(TALMOR_PUBLISH_PATH,
                         {"check", guarded.base(), "--ca-file", tls.caFile, "--release",
                          guardedReleases, "--release-key", releaseKey_});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("ОШИБКА " + guardedReleases +
                         "release.json: Обновление недоступно (сервер ответил 401)\n"),
            std::string::npos)
      << run.out;
}

TEST_F(PublishCheckTest, ComparesEveryBaseAndNamesTheOneThatLags) {
  // A second mirror with the same root, then the first one a publish ahead.
  const std::string second = dir_.sub("second");
  // Copied before the client changes, so the second root keeps the old manifest when the first one
  // is published again.
  fs::copy(root_, second, fs::copy_options::recursive);
  test::NginxMirror behind(second);
  ASSERT_TRUE(behind.running()) << behind.startError();
  auto checkBoth = [&] {
    return test::runProgram(TALMOR_PUBLISH_PATH, {"check", mirror_->base(), behind.base(),
                                                  "--ca-file", test::testTls().caFile});
  };
  test::LauncherRun run = checkBoth();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  // Taken before the second publish on purpose: it is the digest that the lagging mirror must
  // still report afterwards. oldVersion below is kept for the same reason.
  const std::string digest = sum(root_ + "/client/manifest-macos.json").digest;
  for (const std::string& base : {mirror_->base(), behind.base()}) {
    EXPECT_NE(run.out.find("Зеркало " + base + ": список файлов версии " + manifestVersion() +
                           ", sha256 " + digest + "; ready.json версии 9\n"),
              std::string::npos)
        << run.out;
  }

  const std::string oldVersion = manifestVersion();
  test::writeTestFile(dir_.sub("client/Data/a.bmd"), "changed");
  // An explicit version makes the new manifest the later one without relying on how the tool picks
  // a version by itself. 99999999999 does not fit in 32 bits, so it also covers large versions.
  test::LauncherRun published = test::runProgram(
      TALMOR_PUBLISH_PATH, {"client", dir_.sub("client"), root_, "--version", "99999999999"});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  // Removed from the second mirror only. The record on the first one is what makes its absence an
  // error.
  fs::remove(second + "/updates/ready.json");
  run = checkBoth();
  EXPECT_EQ(run.exitStatus, 1) << run.out;
  const std::string newDigest = sum(root_ + "/client/manifest-macos.json").digest;
  const Lines lines = linesOf(run.out);
  // Two status lines, one for each mirror, then two errors, both blaming the second mirror and
  // naming the first as the one to compare with.
  for (const std::string& expected :
       {"Зеркало " + mirror_->base() + ": список файлов версии 99999999999, sha256 " +
            newDigest + "; ready.json версии 9",
        "Зеркало " + behind.base() + ": список файлов версии " + oldVersion + ", sha256 " +
            digest + "; ready.json нет",
        "ОШИБКА " + behind.base() + "manifest-macos.json: список файлов версии " + oldVersion +
            " отстаёт от списка на " + mirror_->base() + " (версии 99999999999, sha256 " +
            newDigest + "): лаунчеры, которым ответит это зеркало, получат старый клиент",
        "ОШИБКА " + behind.updateBase() + "ready.json: нет ready.json, который есть на " +
            mirror_->updateBase() + "ready.json (версии 9)"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
        << expected << "\n" << run.out;
  }
  // Exactly the two errors listed above, one for the old manifest and one for the missing ready
  // record.
  EXPECT_TRUE(lines.back().find(", ошибок 2: ") != std::string::npos) << lines.back();
}

// Needs no fixture, because these commands are refused before a mirror matters. The hosts end in
// .invalid, a name reserved never to resolve.
TEST(PublishCheckCommandTest, RefusesAWrongCommandLine) {
  const std::string key(64, 'a');
  // Each row holds the arguments after "check" and the reason expected for them. The second row
  // pairs a good base with a bad one, so looking at the first base alone would not pass.
  // key.substr(1) has 63 digits, one too few.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "нужна хотя бы одна база зеркала"},
      {{"https://m.invalid/client/", "https://n.invalid/files/"},
       "база зеркала — адрес https://, оканчивающийся на /client/, как в TALMOR_SYNC_BASES"},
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
    // Status 2 separates a refused command line from status 1, which the tests above expect when
    // the check ran and found faults.
    EXPECT_EQ(run.exitStatus, 2) << reason;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Использование: talmor-publish check ")) << run.err;
    // The reason must be the last line, after the usage text. The leading newline in the
    // comparison rules out extra words in front of it on that line.
    EXPECT_TRUE(run.err.ends_with("\n" + reason + "\n")) << run.err;
  }
}

}  // namespace
}  // namespace talmor
