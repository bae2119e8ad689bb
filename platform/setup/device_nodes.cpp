/*
 * Keeps device nodes as JSON files, reads INF text into driver models and records a matching
 * driver on the nodes. Functions that change nodes take the folder lock, load the node files,
 * alter the nodes in memory and write or delete their files; listing takes no lock. An INF passes
 * from ReadInf through ReadInfText and ParseInfText into an Inf, from which ReadModel fills one
 * model per line. UpdateDriverForPlugAndPlayDevices joins both halves, and it sees a node only
 * after CreateNode, SetHardwareIds and RegisterNode have run for it.
 */
#include "platform/setup/device_nodes.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/base/atomic_file.h"
#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/base/text_case.h"
#include "platform/base/win_error.h"

namespace platform::setup {
namespace {

using nlohmann::json;

// ---- node files ----

std::filesystem::path NodeFolder() { return SystemRoot() / "devnodes"; }

json NodeToJson(const DeviceNode& n) {
  json j = {{"instanceId", n.instanceId},       {"enumerator", n.enumerator}, {"className", n.className},
          {"classGuid", n.classGuid},         {"hardwareIds", n.hardwareIds}, {"registered", n.registered},
          {"infPath", n.infPath},             {"service", n.service},       {"driverLibrary", n.driverLibrary},
          {"security", n.security},           {"needsRestart", n.needsRestart}};
  // Written only when set; NodeFromJson reads a missing key as 0, so both forms mean that removal
  // is allowed.
  if (n.removeRefused != 0) j["removeRefused"] = n.removeRefused;
  return j;
}

std::optional<DeviceNode> NodeFromJson(const json& j) {
  // Only instanceId is required. A missing optional key takes its default, but a key of the wrong
  // type throws, and the whole node then counts as unreadable.
  try {
    DeviceNode n;
    n.instanceId = j.at("instanceId").get<std::string>();
    n.enumerator = j.value("enumerator", std::string());
    n.className = j.value("className", std::string());
    n.classGuid = j.value("classGuid", std::string());
    n.hardwareIds = j.value("hardwareIds", std::vector<std::string>());
    n.registered = j.value("registered", false);
    n.infPath = j.value("infPath", std::string());
    n.service = j.value("service", std::string());
    n.driverLibrary = j.value("driverLibrary", std::string());
    n.security = j.value("security", std::string());
    n.needsRestart = j.value("needsRestart", false);
    n.removeRefused = j.value("removeRefused", 0);
    return n;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Ties a node to the file it was read from, so a change goes back to that file; the file number is
// not part of the node itself.
struct NodeFile {
  std::filesystem::path file;
  DeviceNode node;
};

// Every readable node file of the folder, in the order of their numbers.
bool LoadNodes(std::vector<NodeFile>* out, int* win32Error) {
  out->clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(NodeFolder(), ec);
  if (ec) {
    // A folder that does not exist yet means no nodes, not an error.
    if (ec == std::errc::no_such_file_or_directory) return true;
    if (win32Error) *win32Error = Win32ErrorFromErrno(ec.value());
    return false;
  }
  std::vector<std::pair<long, std::filesystem::path>> files;
  for (const auto& entry : it) {
    const auto& p = entry.path();
    if (p.extension() != ".json") continue;
    std::string stem = p.stem().string();
    // At most nine digits keep std::stol in range even where long has 32 bits. Files with other
    // names are passed over.
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), ::isdigit) || stem.size() > 9) continue;
    files.emplace_back(std::stol(stem), p);
  }
  // Directory order is unspecified, and sorting by the number rather than the name puts 2.json
  // before 10.json.
  std::sort(files.begin(), files.end());
  for (const auto& [number, file] : files) {
    auto j = ReadJson(file);
    if (!j) continue;
    if (auto n = NodeFromJson(*j)) out->push_back({file, std::move(*n)});
  }
  return true;
}

bool SaveNode(const NodeFile& f, int* win32Error) {
  std::string err;
  if (WriteFileAtomic(f.file, NodeToJson(f.node).dump(2), &err)) return true;
  if (win32Error) *win32Error = Win32ErrorFromErrno(errno);
  return false;
}

// Returns the first match as a pointer into the vector, so the caller must not add or remove
// elements while using it.
NodeFile* FindNode(std::vector<NodeFile>& nodes, const std::string& instanceId) {
  for (auto& f : nodes)
    if (SameText(f.node.instanceId, instanceId)) return &f;
  return nullptr;
}

// Returns false so that callers can report and leave in one statement; a null win32Error means the
// caller does not want the code.
bool Fail(int* win32Error, int code) {
  if (win32Error) *win32Error = code;
  return false;
}

bool Succeed(int* win32Error) {
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return true;
}

// Loads the nodes under the folder lock and runs change on the one with the id.
template <typename F>
bool ChangeNode(const std::string& instanceId, int* win32Error, F change) {
  // The lock is taken before loading and held until after saving. Loading first would let another
  // process write in between, and this save would then undo its change.
  auto folder = SystemPath("devnodes");
  DirLock lock(folder);
  std::vector<NodeFile> nodes;
  if (!LoadNodes(&nodes, win32Error)) return false;
  NodeFile* f = FindNode(nodes, instanceId);
  if (!f) return Fail(win32Error, ERROR_NO_SUCH_DEVINST);
  change(f->node);
  if (!SaveNode(*f, win32Error)) return false;
  return Succeed(win32Error);
}

// ---- INF reading ----

struct InfLine {
  std::string key;  // lower case; empty for a line without '='
  std::vector<std::string> fields;
};

using InfSections = std::map<std::string, std::vector<InfLine>>;  // by lower-case name

// Also strips "\r", because std::getline splits at "\n" only and leaves it at the end of lines in
// CRLF files.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits text at commas outside quotes; each field trimmed, then unquoted ("" inside quotes is one ").
std::vector<std::string> SplitFields(const std::string& text) {
  // The first pass only splits and keeps the quotes, because the second needs them. Starting with
  // one element means that empty text gives one empty field, not none.
  std::vector<std::string> raw(1);
  bool quoted = false;
  for (char c : text) {
    // A doubled quote flips the state twice, so it leaves the splitting unchanged.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted)
      raw.emplace_back();
    else
      raw.back().push_back(c);
  }
  std::vector<std::string> fields;
  for (const auto& r : raw) {
    // Trimming comes before unquoting, so blanks inside quotes survive. For example, "a ""b"" "
    // with its outer quotes becomes a "b" followed by one blank.
    std::string t = Trim(r), out;
    bool inQuote = false;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '"') {
        out.push_back(t[i]);
      } else if (inQuote && i + 1 < t.size() && t[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        inQuote = !inQuote;
      }
    }
    fields.push_back(std::move(out));
  }
  return fields;
}

bool ParseInfText(const std::string& text, InfSections* sections, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  std::vector<InfLine>* current = nullptr;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    // A UTF-8 byte order mark would otherwise stand before the first "[" and make that line look
    // like text outside a section.
    if (lineNo == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
    // Cut the comment; a ';' inside quotes is text.
    bool quoted = false;
    size_t end = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"') quoted = !quoted;
      if (raw[i] == ';' && !quoted) {
        end = i;
        break;
      }
    }
    // The scan stops at the comment, so a lone quote inside a comment does no harm. Quoted text
    // cannot run on to the next line.
    if (quoted) {
      *error = "line " + std::to_string(lineNo) + ": unterminated quote";
      return false;
    }
    std::string line = Trim(raw.substr(0, end));
    if (line.empty()) continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      if (close == std::string::npos) {
        *error = "line " + std::to_string(lineNo) + ": section name without ']'";
        return false;
      }
      std::string name = Trim(line.substr(1, close - 1));
      if (name.empty()) {
        *error = "line " + std::to_string(lineNo) + ": empty section name";
        return false;
      }
      // A section name that occurs again continues the earlier section, its lines appended. The
      // pointer stays valid while more sections are added, because std::map does not move its
      // elements.
      current = &(*sections)[LowerText(name)];
      continue;
    }
    if (!current) {
      *error = "line " + std::to_string(lineNo) + ": text before the first section";
      return false;
    }
    InfLine l;
    size_t eq = std::string::npos;
    quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      // Only the first "=" outside quotes separates key and value; later ones stay in the value.
      if (line[i] == '=' && !quoted) {
        eq = i;
        break;
      }
    }
    if (eq == std::string::npos) {
      // Lines such as HKR,,Security,,"D:P(A;;GA;;;SY)" have no key, and an empty key is how
      // ReadModel recognises them.
      l.fields = SplitFields(line);
    } else {
      auto keyFields = SplitFields(line.substr(0, eq));
      l.key = keyFields.empty() ? std::string() : keyFields.front();
      l.fields = SplitFields(line.substr(eq + 1));
    }
    current->push_back(std::move(l));
  }
  return true;
}

class Inf {
 public:
  explicit Inf(InfSections s) : sections_(std::move(s)) {
    // Looks up [Strings] in the sections just moved in. If a name is defined twice, the later line
    // wins, unlike in Value, where the first one does.
    if (auto* strings = Section("Strings"))
      for (const auto& l : *strings)
        if (!l.key.empty() && !l.fields.empty()) strings_[LowerText(l.key)] = l.fields.front();
  }

  const std::vector<InfLine>* Section(const std::string& name) const {
    auto it = sections_.find(LowerText(name));
    return it == sections_.end() ? nullptr : &it->second;
  }

  // %token% from [Strings]; "%%" is a percent sign; other tokens (directory ids) stay.
  std::string Expand(const std::string& s) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out.push_back(s[i]);
        continue;
      }
      auto close = s.find('%', i + 1);
      if (close == std::string::npos) {
        // A percent sign without a partner is copied together with the rest of the text.
        out.append(s, i, std::string::npos);
        break;
      }
      std::string token = s.substr(i + 1, close - i - 1);
      if (token.empty()) {
        out.push_back('%');
      } else if (auto it = strings_.find(LowerText(token)); it != strings_.end()) {
        // The replacement is not scanned again, so a token inside a string's own value stays as it
        // is.
        out += it->second;
      } else {
        out += "%" + token + "%";
      }
      // Continues behind the closing sign. "%13%\QelVDD.dll" therefore comes out unchanged when
      // [Strings] has no 13, and "%%" gives one "%".
      i = close;
    }
    return out;
  }

  // Expanded fields of the first line with the key; none when absent.
  std::optional<std::vector<std::string>> Value(const std::string& section, const std::string& key) const {
    auto* lines = Section(section);
    if (!lines) return std::nullopt;
    for (const auto& l : *lines) {
      // The stored key keeps its case and tokens, so it is expanded and lowered here for the
      // comparison.
      if (LowerText(Expand(l.key)) != LowerText(key)) continue;
      std::vector<std::string> fields;
      for (const auto& f : l.fields) fields.push_back(Expand(f));
      return fields;
    }
    return std::nullopt;
  }

  // Makes a missing section, a missing key and an empty value look alike, so callers need to test
  // only for an empty string.
  std::string First(const std::string& section, const std::string& key) const {
    auto v = Value(section, key);
    return v && !v->empty() ? v->front() : std::string();
  }

 private:
  InfSections sections_;
  std::map<std::string, std::string> strings_;
};

bool WellFormedGuid(const std::string& g) {
  static const char* shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // The length check must come first: shape has exactly 38 characters, and the loop indexes it by
  // the position in g.
  if (g.size() != 38) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (shape[i] == 'X') {
      // std::isxdigit is undefined for negative values other than EOF, which a plain char above
      // 0x7F may be.
      if (!std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
    } else if (g[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

bool ReadModel(const Inf& inf, const std::string& description, const std::vector<std::string>& fields,
               InfInfo::Model* model, std::string* error) {
  if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
    *error = "model \"" + description + "\" names no install section and hardware id";
    return false;
  }
  model->hardwareId = UpperText(fields[1]);
  std::string install;
  // Tries the most specific name first. The name found, suffix included, is also the base for the
  // .HW and .Wdf sections, so Install.NTamd64 needs Install.NTamd64.Wdf and not Install.Wdf.
  for (const char* suffix : {".NTamd64", ".NT", ""}) {
    if (inf.Section(fields[0] + suffix)) {
      install = fields[0] + suffix;
      break;
    }
  }
  if (install.empty()) {
    *error = "install section " + fields[0] + " is missing";
    return false;
  }
  // The .HW section is optional, and without it security stays empty. An AddReg section that is
  // named but absent fails the model.
  if (auto addReg = inf.Value(install + ".HW", "AddReg")) {
    for (const auto& regSection : *addReg) {
      auto* lines = inf.Section(regSection);
      if (!lines) {
        *error = "AddReg section " + regSection + " is missing";
        return false;
      }
      for (const auto& l : *lines) {
        // The fields are root, subkey, value name, flags and value. The descriptor has to be
        // quoted in the INF, since its semicolons would otherwise start a comment in ParseInfText.
        // If several lines set Security, the last one counts.
        if (!l.key.empty() || l.fields.size() < 5) continue;
        if (SameText(l.fields[0], "HKR") && l.fields[1].empty() && SameText(inf.Expand(l.fields[2]), "Security"))
          model->security = inf.Expand(l.fields[4]);
      }
    }
  }
  // UmdfService gives two names: the service, and the section that holds its ServiceBinary.
  auto service = inf.Value(install + ".Wdf", "UmdfService");
  if (!service || service->size() < 2 || (*service)[0].empty() || (*service)[1].empty()) {
    *error = "install section " + install + " names no UMDF service";
    return false;
  }
  model->service = (*service)[0];
  model->binary = inf.First((*service)[1], "ServiceBinary");
  if (model->binary.empty()) {
    *error = "service section " + (*service)[1] + " names no ServiceBinary";
    return false;
  }
  return true;
}

// "%13%\QelVDD.dll" -> "libQelVDD.so".
std::string LibraryName(const std::string& binary) {
  auto slash = binary.find_last_of("\\/");
  std::string name = slash == std::string::npos ? binary : binary.substr(slash + 1);
  if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".dll")) name.resize(name.size() - 4);
  // An empty result tells UpdateDriverForPlugAndPlayDevices that there is no usable file name, as
  // for a binary path ending in a backslash.
  if (name.empty() || name == "." || name == "..") return {};
  return "lib" + name + ".so";
}

bool CarriesId(const DeviceNode& n, const std::string& hardwareId) {
  return std::any_of(n.hardwareIds.begin(), n.hardwareIds.end(),
                     [&](const std::string& id) { return SameText(id, hardwareId); });
}

}  // namespace

bool ListNodes(const std::string& enumerator, std::vector<DeviceNode>* out, int* win32Error) {
  std::vector<NodeFile> files;
  if (!LoadNodes(&files, win32Error)) return false;
  // Cleared only after a successful load, so on failure the caller's list is untouched.
  out->clear();
  for (auto& f : files)
    if (enumerator.empty() || SameText(f.node.enumerator, enumerator)) out->push_back(std::move(f.node));
  return Succeed(win32Error);
}

// Drops the error, so a folder that cannot be read gives the same empty list as one without nodes.
// Callers that must tell these apart need the other overload.
std::vector<DeviceNode> ListNodes(const std::string& enumerator) {
  std::vector<DeviceNode> nodes;
  ListNodes(enumerator, &nodes, nullptr);
  return nodes;
}

bool CreateNode(const std::string& className, const std::string& classGuid, DeviceNode* out, int* win32Error) {
  // The class name becomes the middle part of the instance id, where a slash or backslash would
  // add another level.
  if (className.empty() || className.size() >= 32 || className.find_first_of("\\/") != std::string::npos)
    return Fail(win32Error, ERROR_INVALID_CLASS);
  auto folder = SystemPath("devnodes");
  DirLock lock(folder);
  std::vector<NodeFile> nodes;
  if (!LoadNodes(&nodes, win32Error)) return false;

  NodeFile f;
  std::string prefix = "ROOT\\" + UpperText(className) + "\\";
  // Takes the lowest free number within the class: with 0000 and 0002 in use, the new node gets
  // 0001. Numbers of removed nodes are thus used again. The id stays empty when all 10000 are
  // taken.
  for (int n = 0; n <= 9999; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", n);
    if (!FindNode(nodes, prefix + number)) {
      f.node.instanceId = prefix + number;
      break;
    }
  }
  if (f.node.instanceId.empty()) return Fail(win32Error, ERROR_NO_SYSTEM_RESOURCES);
  // File numbers are counted across all classes, apart from the instance number. The test asks the
  // disk and not the loaded nodes, because LoadNodes leaves out unreadable files, and one of those
  // must not be overwritten.
  for (long n = 0;; ++n) {
    auto file = folder / (std::to_string(n) + ".json");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      f.file = file;
      break;
    }
  }
  f.node.enumerator = "ROOT";
  f.node.className = className;
  f.node.classGuid = classGuid;
  if (!SaveNode(f, win32Error)) return false;
  if (out) *out = f.node;
  return Succeed(win32Error);
}

// Replaces the whole list; ids set earlier are not kept.
bool SetHardwareIds(const std::string& instanceId, const std::vector<std::string>& ids, int* win32Error) {
  return ChangeNode(instanceId, win32Error, [&](DeviceNode& n) { n.hardwareIds = ids; });
}

bool RegisterNode(const std::string& instanceId, int* win32Error) {
  return ChangeNode(instanceId, win32Error, [](DeviceNode& n) { n.registered = true; });
}

bool RemoveNode(const std::string& instanceId, bool* needsRestart, int* win32Error) {
  auto folder = SystemPath("devnodes");
  DirLock lock(folder);
  std::vector<NodeFile> nodes;
  if (!LoadNodes(&nodes, win32Error)) return false;
  NodeFile* f = FindNode(nodes, instanceId);
  if (!f) return Fail(win32Error, ERROR_NO_SUCH_DEVINST);
  // Passes on the stored code before anything is deleted, so a refused node keeps its file.
  if (f->node.removeRefused != 0) return Fail(win32Error, f->node.removeRefused);
  std::error_code ec;
  // remove returns false without an error when the file is already gone, which counts as removed.
  if (!std::filesystem::remove(f->file, ec) && ec) return Fail(win32Error, Win32ErrorFromErrno(ec.value()));
  if (needsRestart) *needsRestart = f->node.needsRestart;
  return Succeed(win32Error);
}

bool ReadInf(const std::string& infPath, InfInfo* out, std::string* error) {
  std::string scratch;
  // Gives the code below a valid place for its messages when the caller passes null.
  if (!error) error = &scratch;
  std::ifstream in(infPath, std::ios::binary);
  // On Linux, opening a directory as a stream can succeed, so the directory case is tested
  // separately.
  if (!in || std::filesystem::is_directory(infPath)) {
    *error = "cannot open " + infPath;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return ReadInfText(buffer.str(), out, error);
}

bool ReadInfText(const std::string& text, InfInfo* out, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  // Tested before the search for null characters, which would also reject most UTF-16 text but
  // with a vaguer reason.
  if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0) {
    *error = "UTF-16 INF files are not read here";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    *error = "not a text file";
    return false;
  }
  InfSections sections;
  if (!ParseInfText(text, &sections, error)) return false;
  Inf inf(std::move(sections));

  if (!inf.Section("Version")) {
    *error = "no [Version] section";
    return false;
  }
  std::string signature = LowerText(inf.First("Version", "Signature"));
  if (signature != "$windows nt$" && signature != "$chicago$") {
    *error = "[Version] has no Windows signature";
    return false;
  }
  // Filled locally and moved to *out at the end, so a failed read leaves the caller's value as it
  // was.
  InfInfo info;
  info.className = inf.First("Version", "Class");
  info.classGuid = inf.First("Version", "ClassGuid");
  if (info.className.empty()) {
    *error = "[Version] names no Class";
    return false;
  }
  if (!WellFormedGuid(info.classGuid)) {
    *error = "[Version] has no well-formed ClassGuid";
    return false;
  }

  // An INF without this section is still accepted and yields no models; installing from it then
  // ends in ERROR_NO_DRIVER_SELECTED.
  if (auto* manufacturers = inf.Section("Manufacturer")) {
    for (const auto& m : *manufacturers) {
      std::vector<std::string> fields;
      for (const auto& f : m.fields) fields.push_back(inf.Expand(f));
      if (fields.empty() || fields[0].empty()) {
        *error = "[Manufacturer] line names no models section";
        return false;
      }
      std::string models;
      // Fields after the first are platform decorations. For "Qel,NTamd64" the section Qel.NTamd64
      // is taken if it exists, otherwise plain Qel below. Matching only the start also admits
      // longer decorations that begin with NTamd64.
      for (size_t i = 1; i < fields.size() && models.empty(); ++i)
        if (LowerText(fields[i]).rfind("ntamd64", 0) == 0 && inf.Section(fields[0] + "." + fields[i]))
          models = fields[0] + "." + fields[i];
      if (models.empty() && inf.Section(fields[0])) models = fields[0];
      if (models.empty()) {
        *error = "models section " + fields[0] + " is missing";
        return false;
      }
      for (const auto& line : *inf.Section(models)) {
        std::vector<std::string> modelFields;
        for (const auto& f : line.fields) modelFields.push_back(inf.Expand(f));
        InfInfo::Model model;
        // One bad model rejects the whole INF, even if the wanted hardware id belongs to another
        // model.
        if (!ReadModel(inf, inf.Expand(line.key), modelFields, &model, error)) return false;
        info.models.push_back(std::move(model));
      }
    }
  }
  *out = std::move(info);
  return true;
}

bool UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId, const std::string& infPath, bool force,
                                       bool* rebootRequired, int* win32Error) {
  if (rebootRequired) *rebootRequired = false;
  std::error_code ec;
  // The path is stored in the nodes and compared on later calls, so it must not depend on the
  // current directory or on spelling such as "./".
  auto inf = std::filesystem::absolute(infPath, ec).lexically_normal();
  if (ec || !std::filesystem::is_regular_file(inf, ec)) return Fail(win32Error, ERROR_FILE_NOT_FOUND);
  InfInfo info;
  std::string reason;
  // The INF is read before the lock is taken, so a malformed one fails without holding up other
  // users of the folder.
  if (!ReadInf(inf.string(), &info, &reason)) return Fail(win32Error, ERROR_GENERAL_SYNTAX);

  auto folder = SystemPath("devnodes");
  DirLock lock(folder);
  std::vector<NodeFile> nodes;
  if (!LoadNodes(&nodes, win32Error)) return false;
  // Points into nodes, which must not grow from here on.
  std::vector<NodeFile*> targets;
  for (auto& f : nodes)
    if (f.node.registered && CarriesId(f.node, hardwareId)) targets.push_back(&f);
  if (targets.empty()) return Fail(win32Error, ERROR_NO_SUCH_DEVINST);

  // If several models share the hardware id, the first in the INF is used.
  auto model = std::find_if(info.models.begin(), info.models.end(),
                            [&](const InfInfo::Model& m) { return SameText(m.hardwareId, hardwareId); });
  if (model == info.models.end()) return Fail(win32Error, ERROR_NO_DRIVER_SELECTED);
  std::string libName = LibraryName(model->binary);
  auto library = inf.parent_path() / libName;
  if (libName.empty() || !std::filesystem::is_regular_file(library, ec)) return Fail(win32Error, ERROR_FILE_NOT_FOUND);

  bool changed = false;
  for (NodeFile* f : targets) {
    DeviceNode& n = f->node;
    // Compares paths, service and descriptor, not file contents: a library rebuilt at the same
    // path is installed again only with force.
    if (!force && n.infPath == inf.string() && n.driverLibrary == library.string() && n.service == model->service &&
        n.security == model->security)
      continue;
    n.infPath = inf.string();
    n.service = model->service;
    n.driverLibrary = library.string();
    n.security = model->security;
    // Nodes are saved one by one, so those written before a failure keep the new driver.
    if (!SaveNode(*f, win32Error)) return false;
    changed = true;
    // Nodes skipped above do not count here; only a node that was rewritten can ask for a restart.
    if (n.needsRestart && rebootRequired) *rebootRequired = true;
  }
  // Without force, a driver that is already installed everywhere is no better one.
  if (!changed) return Fail(win32Error, 259 /* ERROR_NO_MORE_ITEMS */);
  return Succeed(win32Error);
}

}  // namespace platform::setup
