#include "cmd/agent/settings_file.hpp"

#include <cstdlib>

#include "cmd/agent/private_files.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

// A view into the caller's text (base::TrimSpace makes a copy).
std::string_view trim(std::string_view s) {
  const char* ws = " \t\v\f\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // Notepad's byte order mark
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key of a setting line, or empty for a blank or comment line.
std::string_view lineKey(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return {};
  return trim(t.substr(0, t.find('=')));
}

void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace

base::Result<std::vector<SettingsEntry>> parseSettingsText(std::string_view text) {
  std::vector<SettingsEntry> out;
  std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    const size_t eq = t.find('=');
    std::string_view key = trim(t.substr(0, eq));
    if (eq == std::string_view::npos) {
      return base::NewError(base::Sprintf("line %zu: no '=' (want NAME=VALUE)", i + 1));
    }
    if (!validName(key)) {
      return base::NewError(base::Sprintf("line %zu: the text before '=' is not a variable name", i + 1));
    }
    std::string_view value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

std::string updateSettingsText(std::string_view text, const std::vector<SettingsEntry>& updates) {
  std::vector<std::string> lines;
  for (std::string_view l : splitLines(text)) lines.emplace_back(l);
  for (const SettingsEntry& u : updates) {
    if (u.Value.empty()) continue;
    const std::string line = u.Key + "=" + u.Value;
    bool replaced = false;
    for (size_t i = lines.size(); i-- > 0;) {
      if (lineKey(lines[i]) == u.Key) {
        lines[i] = line;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(line);
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
#ifdef _WIN32
    out += "\r\n";
#else
    out += "\n";
#endif
  }
  return out;
}

base::Error applySettingsFile(const std::string& path) {
  if (base::Error err = checkPrivateFileAccess(path)) return err;
  base::Result<std::string> text = readWholeFile(path);
  if (!text.ok()) return text.error();
  if (text->size() > kMaxSettingsFileBytes) {
    return base::NewError(base::Sprintf("%s: %zu bytes, more than a settings file holds (%zu)", path.c_str(),
                                        text->size(), kMaxSettingsFileBytes));
  }
  base::Result<std::vector<SettingsEntry>> entries = parseSettingsText(*text);
  if (!entries.ok()) return base::NewError(path + ": " + entries.error().Message());
  for (const SettingsEntry& e : *entries) setVariable(e.Key, e.Value);
  return {};
}


}  // namespace agent
