// The catalogue of the client's texts: both languages for every message, and no Chinese text
// left in the sources outside it.
#include "base/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace vexilo;

namespace {

namespace fs = std::filesystem;

// The placeholders of a text: "{1}", "{2}"...
std::multiset<std::string> Placeholders(std::string_view text) {
  std::multiset<std::string> found;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}') {
      found.insert(std::string(text.substr(i, 3)));
    }
  }
  return found;
}

TEST(Messages, EveryMessageHasBothLanguagesWithTheSamePlaceholders) {
  for (int i = 0; i < static_cast<int>(Msg::kCount); ++i) {
    const MessageTexts& texts = TextsOf(static_cast<Msg>(i));
    ASSERT_NE(texts.zh, nullptr) << i;
    ASSERT_NE(texts.en, nullptr) << i;
    EXPECT_STRNE(texts.zh, "") << i;
    EXPECT_STRNE(texts.en, "") << i;
    EXPECT_EQ(Placeholders(texts.zh), Placeholders(texts.en)) << texts.zh << " / " << texts.en;
    // An English text still holding Chinese is a message left untranslated.
    EXPECT_EQ(std::string(texts.en).find_first_of("\xe4\xe5\xe6\xe7\xe8\xe9"), std::string::npos) << texts.en;
  }
}

TEST(Messages, TextFillsThePlaceholdersAndErrorsKeepTheirOutsideReason) {
  EXPECT_EQ(Text(Msg::kTooManyImages, Language::kZhCN, {"20"}), "一次最多上传 20 张图片");
  EXPECT_EQ(Text(Msg::kTooManyImages, Language::kEn, {"20"}), "At most 20 images can be uploaded at once");
  EXPECT_EQ(Text(Msg::kNoticeBody, Language::kEn, {"Summer {2}", "2", "1"}), "Summer {2}: 2 uploaded, 1 failed");
  // Braces that are no placeholder stay as written.
  EXPECT_NE(Text(Msg::kItemShape, Language::kEn).find("{\"kind\""), std::string::npos);

  const Error error = ErrorOf(Msg::kCannotWatch, "inotify: No space left on device");
  EXPECT_EQ(error.message(), "无法监视该文件夹：inotify: No space left on device");
  EXPECT_EQ(TextOf(error, Language::kZhCN), error.message());
  EXPECT_EQ(TextOf(error, Language::kEn), "The folder cannot be watched: inotify: No space left on device");
  EXPECT_EQ(TextOf(Error("open x: Permission denied"), Language::kEn), "open x: Permission denied");
}

// Every Chinese text of the client is in the catalogue: a literal elsewhere would reach an
// English caller untranslated. The embedded page's stand-in, shown only when the interface
// was not built, and the error log's labels (one fixed form, see log_labels.h) are its only
// other homes.
TEST(Messages, NoChineseTextInTheSourcesOutsideTheCatalogue) {
  const fs::path src = fs::path(VEXILO_SOURCE_DIR) / "src";
  const std::set<fs::path> homes = {src / "base/messages.cpp", src / "base/log_labels.h"};
  std::string found;
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || homes.count(path) || path.parent_path() == src / "platform/placeholder") continue;
    ++files;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      // CJK Unified Ideographs, U+4E00 to U+9FFF: E4 B8 80 to E9 BF BF in UTF-8.
      for (size_t i = 0; i + 2 < line.size(); ++i) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const auto next = static_cast<unsigned char>(line[i + 1]);
        if ((lead == 0xe4 && next >= 0xb8) || (lead >= 0xe5 && lead <= 0xe9 && next >= 0x80 && next <= 0xbf)) {
          found += fs::relative(path, src).string() + ":" + std::to_string(number) + ": " + line + "\n";
          break;
        }
      }
    }
  }
  EXPECT_GT(files, 100u) << "the sources were not found under " << src;
  EXPECT_EQ(found, "") << "Chinese text outside src/base/messages.cpp:\n" << found;
}

}  // namespace
