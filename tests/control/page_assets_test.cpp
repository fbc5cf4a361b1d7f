/*
 * Pins the page, icon and artwork bytes that pageHtml(), iconPng() and artWebp() return. The page
 * is checked as text: exact snippets are counted, and regular expressions look for markup that
 * must be absent. The two images are checked at fixed header offsets without decoding them, so
 * small helpers assemble integers in the byte order of each format. The tests share no state and
 * can run in any order.
 */
#include "control/page_assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "build_settings.h"

// What the browser does with the page is tested in tests/browser against the real launcher;
// these checks pin the compiled-in bytes themselves.
namespace talmor {
namespace {

// The search moves on by one byte after a match, so overlapping matches count too: "aa" is found
// twice in "aaa". A result of 1 shows both that a piece is present and that it has no second copy.
size_t countOf(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Most significant byte first: 00 00 00 80 gives 128. The index is not checked, so callers assert
// the length beforehand. The cast keeps a byte of 0x80 or more from being sign-extended where char
// is signed.
uint32_t bigEndian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Low byte first: ee 06 gives 0x06ee, which is 1774.
uint32_t littleEndian16(std::string_view bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

TEST(PageAssetsTest, PageHoldsEachPieceExactlyOnce) {
  const std::string_view page = pageHtml();
  const std::string account = "<a class=\"account\" href=\"https://" +
                              std::string(build::kAccountHost) +
                              "/account\" target=\"_blank\" rel=\"noopener noreferrer\">"
                              "Регистрация и кабинет ↗</a>";
  const std::string pieces[] = {
      "<html lang=\"ru\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<title>TALMOR</title>",
      "<link rel=\"icon\" type=\"image/png\" href=\"icon\">",
      "<style>",
      "<script>",
      "<main class=\"panel\">",
      "<p class=\"caption\">ИГРОВОЙ ЦЕНТР</p>",
      "<h1>TALMOR</h1>",
      "<p class=\"caption\">ХРОНИКИ ЗАКАТА</p>",
      "<p class=\"status\" id=\"status\" role=\"status\">Подключение…</p>",
      "<div class=\"bar\" id=\"bar\" hidden><div class=\"fill\" id=\"fill\"></div></div>",
      "<button type=\"button\" data-id=\"play\">Играть</button>",
      "<button type=\"button\" data-id=\"repair\">Проверить файлы</button>",
      "<button type=\"button\" data-id=\"status\">Обновить</button>",
      "<button type=\"button\" data-id=\"exit\">Выход</button>",
      account,
      "<p class=\"folder\" id=\"folder\"></p>",
      "<footer>Перед каждым запуском проверяются цифровая подпись и целостность архива. "
      "После выхода из игры локальные файлы удаляются.</footer>",
      "url(\"art\")",
      "\"Проверка обновлений…\"",
      "\"Проверка…\"",
      "\"Открой программу Talmor заново.\"",
      "\"Папка игры: \"",
      "\"X-Talmor\": \"1\"",
  };
  for (const std::string& piece : pieces) EXPECT_EQ(countOf(page, piece), 1u) << piece;
  EXPECT_EQ(page.substr(0, 15), "<!doctype html>");
  // The control server hides the footer in personal builds by editing its first "<footer>".
  EXPECT_EQ(countOf(page, "<footer"), 1u);
  EXPECT_EQ(countOf(page, "</style>"), 1u);
  EXPECT_EQ(countOf(page, "</script>"), 1u);
  // The tag is left open so that a fifth button is noticed whatever its attributes.
  EXPECT_EQ(countOf(page, "<button"), 4u);
}

TEST(PageAssetsTest, PageKeepsToTheContentSecurityPolicy) {
  // std::regex_search takes no string_view, hence the copy.
  const std::string page(pageHtml());
  // The only absolute URL is the account link; everything else resolves below the secret path.
  EXPECT_EQ(countOf(page, "https://"), 1u);
  EXPECT_EQ(countOf(page, "http://"), 0u);
  EXPECT_EQ(countOf(page, "data:"), 0u);
  EXPECT_EQ(countOf(page, "@import"), 0u);
  EXPECT_EQ(countOf(page, "@font-face"), 0u);
  // A leading slash would resolve from the server's root and lose the path prefix: href="/icon"
  // matches here, href="icon" does not.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href|action)\s*=\s*"\s*/)")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(url\(\s*["']?\s*/)")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script[^>]+src)")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[a-z]+[^>]*\son[a-z]+\s*=)")));
  EXPECT_FALSE(std::regex_search(page, std::regex("javascript:", std::regex::icase)));
}

TEST(PageAssetsTest, IconIsA128PixelRgbaPng) {
  const std::string_view icon = iconPng();
  // The 8-byte signature and the IHDR chunk (4 of length, 4 of type, 13 of data, 4 of checksum)
  // make 33 bytes. ASSERT ends the test on shorter data, before the fixed offsets are read.
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(icon.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian32(icon, 16), 128u);  // width
  EXPECT_EQ(bigEndian32(icon, 20), 128u);  // height
  EXPECT_EQ(icon[24], 8);                  // bits per channel
  EXPECT_EQ(icon[25], 6);                  // colour type: RGB with alpha
}

TEST(PageAssetsTest, ArtworkIsALossyWebpOf1774By887) {
  const std::string_view art = artWebp();
  ASSERT_GT(art.size(), 30u);
  EXPECT_EQ(art.substr(0, 4), "RIFF");
  EXPECT_EQ(art.substr(8, 4), "WEBP");
  EXPECT_EQ(art.substr(12, 4), "VP8 ");  // the lossy bitstream (lossless is "VP8L")
  // After the chunk header: a 3-byte frame tag, the start code, then 14-bit width and height.
  EXPECT_EQ(art.substr(23, 3), "\x9d\x01\x2a");
  // The upper two bits of the field are a scaling hint, not part of the size, so they are masked
  // off.
  EXPECT_EQ(littleEndian16(art, 26) & 0x3fff, 1774u);
  EXPECT_EQ(littleEndian16(art, 28) & 0x3fff, 887u);
  EXPECT_LT(art.size(), 300u * 1024);
}

}  // namespace
}  // namespace talmor
