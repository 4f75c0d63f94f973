#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexilo {

class ConfigStore;

// The forms in which a task's links can be copied or exported.
enum class LinkFormat { kUrl, kMarkdown, kHtml, kBbcode, kCustom, kCsv };

std::optional<LinkFormat> ParseLinkFormat(std::string_view name);

// The user's own link template lives under this key; $url, $name and $ext are replaced.
inline constexpr const char* kLinkTemplateKey = "links.template";
inline constexpr const char* kDefaultLinkTemplate = "![$name]($url)";
// The template FormatLink takes for the format: the user's own (or the default) for kCustom,
// none for the others.
std::string LinkTemplateFor(const ConfigStore& config, LinkFormat format);

// The last element of a path (what follows its last "/"), split at its last dot: "a/b.c.jpg"
// gives name "b.c.jpg", stem "b.c" and extension "jpg".
struct FileName {
  std::string name;
  std::string stem;
  std::string ext;
};
FileName SplitFileName(std::string_view path);

// The names an image goes by wherever it is listed, linked or exported: shown, its file's; in
// its links, the one the user gave where its file is named otherwise (DataTable::LinkName).
struct ImageNames {
  std::string shown;
  FileName link;
};
ImageNames ImageNamesOf(std::string_view full_path, std::string_view link_name);

// One image's link in the format (not kCsv); the stem is the image's name in the text.
std::string FormatLink(LinkFormat format, const std::string& url, const FileName& file,
                       const std::string& custom_template);

// Replaces $url, $name and $ext in one pass, so a value that holds "$url" stays as it is.
std::string ExpandLinkTemplate(std::string_view link_template, const std::string& url, const FileName& file);

std::string HtmlEscape(std::string_view text);
// A CSV field, quoted when it holds a comma, a quote or a line break; one that starts with
// = + - @, a tab or a carriage return gets a leading ' so that no spreadsheet runs it.
std::string CsvField(std::string_view text);

// The file name of an export: the folder's last element, the format and its extension.
std::string ExportFileName(std::string_view folder, LinkFormat format);
// A Content-Disposition value for the file name: a plain ASCII name for old readers and the
// UTF-8 name in the extended form.
std::string AttachmentDisposition(std::string_view file_name);

}  // namespace vexilo
