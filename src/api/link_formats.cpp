/*
 * Turns an uploaded file's URL and name into a link in the chosen format, and names the file an
 * export is downloaded as. ParseLinkFormat picks the format, LinkTemplateFor fetches the template
 * it may need, and FormatLink builds the text, escaping it by the rules of that format. CSV cells
 * are escaped one by one with CsvField, since FormatLink gives only the bare URL for that format.
 */
#include "api/link_formats.h"

#include <array>
#include <utility>

#include "base/files.h"
#include "model/config.h"

namespace vexilo {
namespace {

// These names are matched exactly, case included, and also appear in export file names. A new
// format needs its entry and a larger array size.
constexpr std::array<std::pair<std::string_view, LinkFormat>, 6> kFormats = {{
    {"url", LinkFormat::kUrl},
    {"markdown", LinkFormat::kMarkdown},
    {"html", LinkFormat::kHtml},
    {"bbcode", LinkFormat::kBbcode},
    {"custom", LinkFormat::kCustom},
    {"csv", LinkFormat::kCsv},
}};

std::string_view NameOf(LinkFormat format) {
  for (const auto& [name, value] : kFormats) {
    if (value == format) return name;
  }
  return "links";
}

std::string_view ExtensionOf(LinkFormat format) {
  switch (format) {
    case LinkFormat::kMarkdown:
      return "md";
    case LinkFormat::kHtml:
      return "html";
    case LinkFormat::kCsv:
      return "csv";
    default:
      return "txt";
  }
}

// Brackets would end the image text early.
std::string MarkdownText(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped as well, or one already in the name would cancel the escape added
    // after it.
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A parenthesis or blank would end the link target early.
std::string MarkdownTarget(std::string_view url) {
  std::string out;
  for (char c : url) {
    switch (c) {
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case ' ': out += "%20"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<LinkFormat> ParseLinkFormat(std::string_view name) {
  for (const auto& [known, value] : kFormats) {
    if (name == known) return value;
  }
  return std::nullopt;
}

std::string LinkTemplateFor(const ConfigStore& config, LinkFormat format) {
  // Only the custom format reads the template, so the others skip the configuration. An empty
  // setting falls back to the default.
  if (format != LinkFormat::kCustom) return {};
  std::string custom_template = config.GetString(kLinkTemplateKey);
  return custom_template.empty() ? kDefaultLinkTemplate : custom_template;
}

FileName SplitFileName(std::string_view path) {
  const std::string name = LastPathElement(path);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return {name, name, ""};
  // Splits at the last dot and leaves it out of both parts: a.tar.gz gives the stem a.tar and the
  // extension gz.
  return {name, name.substr(0, dot), name.substr(dot + 1)};
}

// The shown name is the local file's; links use the link name, or the local name when there is
// none.
ImageNames ImageNamesOf(std::string_view full_path, std::string_view link_name) {
  FileName file = SplitFileName(full_path);
  return {file.name, link_name.empty() ? file : SplitFileName(link_name)};
}

std::string ExpandLinkTemplate(std::string_view link_template, const std::string& url, const FileName& file) {
  std::string out;
  for (size_t i = 0; i < link_template.size(); ++i) {
    std::string_view rest = link_template.substr(i);
    if (rest.starts_with("$url")) {
      out += url;
      // One less than the length of $url, as the loop's own step adds the last. Inserted text is
      // not scanned again, so a file named $url.png is not expanded further.
      i += 3;
    } else if (rest.starts_with("$name")) {
      out += file.stem;
      i += 4;
    } else if (rest.starts_with("$ext")) {
      out += file.ext;
      i += 3;
    } else {
      out.push_back(link_template[i]);
    }
  }
  return out;
}

std::string FormatLink(LinkFormat format, const std::string& url, const FileName& file,
                       const std::string& custom_template) {
  switch (format) {
    case LinkFormat::kMarkdown:
      return "![" + MarkdownText(file.stem) + "](" + MarkdownTarget(url) + ")";
    case LinkFormat::kHtml:
      return "<img src=\"" + HtmlEscape(url) + "\" alt=\"" + HtmlEscape(file.stem) + "\">";
    case LinkFormat::kBbcode:
      return "[img]" + url + "[/img]";
    case LinkFormat::kCustom:
      return ExpandLinkTemplate(custom_template, url, file);
    case LinkFormat::kUrl:
    case LinkFormat::kCsv:
      break;
  }
  return url;
}

// Goes over the text once, so the ampersands it writes are not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CsvField(std::string_view text) {
  // A spreadsheet runs a cell that starts like a formula; a file name or a link the host gave
  // back could start so. The quote mark makes it text (as OWASP's CSV injection advice has it).
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
  cell += text;
  // Tested after the quote mark is added. A text of =1,2 gets the mark and, for its comma, double
  // quotes around the whole cell; a double quote inside a cell is doubled.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Trailing slashes are dropped to reach the folder's own name: /photos/trip/ in Markdown gives
// trip-markdown.md.
std::string ExportFileName(std::string_view folder, LinkFormat format) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  std::string base = LastPathElement(folder);
  if (base.empty()) base = "task";
  return base + "-" + std::string(NameOf(format)) + "." + std::string(ExtensionOf(format));
}

// Gives the name twice: in plain ASCII with _ for other bytes, and percent-encoded for clients
// that read filename*. é.md becomes __.md and %C3%A9.md, as é is two bytes in UTF-8.
std::string AttachmentDisposition(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain;
  std::string encoded;
  // Unsigned, because a negative char would make the shift below index outside kHex.
  for (unsigned char c : file_name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    plain.push_back(safe ? static_cast<char>(c) : '_');
    if (safe) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace vexilo
