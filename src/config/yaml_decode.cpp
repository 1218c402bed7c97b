// Config::loadFromFile: YAML decoding over an existing record.
//
// Decoding rules: a scalar given for a text field is taken as its literal text; null
// leaves a field unchanged; a value of the wrong kind leaves its field unchanged while the
// other keys are still taken; a mapping that repeats one of its keys is skipped whole;
// unknown keys are ignored; only the first document is read. When a report is given,
// each of these is also a warning or an error in it, with the file, line and column.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "config/pricing_yaml.h"
#include "config/settings_table.h"

namespace tapwise::config {
namespace {

// The text a user wrote for a node, for messages: the scalar itself, or its kind.
std::string Shown(const YAML::Node& node) {
  if (node.IsScalar()) return "\"" + node.Scalar() + "\"";
  return node.IsMap() ? "a mapping" : node.IsSequence() ? "a list" : "an empty value";
}

// "config.yaml:3:9": the file and the node's place in it, counted from 1.
std::string Place(std::string_view file, const YAML::Mark& mark) {
  return std::string(file) + ":" + std::to_string(mark.line + 1) + ":" +
         std::to_string(mark.column + 1);
}

// " (line 2 is indented with a tab: YAML indents with spaces)" when the faulty line is.
std::string TabHint(std::string_view yaml, const YAML::Mark& mark) {
  if (mark.line < 0) return "";
  size_t start = 0;
  for (int line = 0; line < mark.line && start != std::string_view::npos; ++line) {
    start = yaml.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos) return "";
  const std::string_view text = yaml.substr(start, yaml.find('\n', start) - start);
  const std::string_view indent = text.substr(0, text.find_first_not_of(" \t"));
  if (indent.find('\t') == std::string_view::npos) return "";
  return " (line " + std::to_string(mark.line + 1) +
         " is indented with a tab: YAML indents with spaces)";
}

// A mapping entry: its key, its dotted path and its value.
using Field = std::function<void(const std::string&, const std::string&, const YAML::Node&)>;

// Collects the complaints about values that could not be taken: as the decoding errors
// loadFromFile returns, and as warnings and errors of the report when one is given.
class Decoder {
 public:
  Decoder(std::string_view file, SettingsReport* report) : file_(file), report_(report) {}

  const std::vector<std::string>& problems() const { return problems_; }

  void Text(const YAML::Node& node, std::string_view path, std::string* out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return Problem(node, path, "text", "\"" + *out + "\"");
    *out = node.Scalar();
  }

  void Int(const YAML::Node& node, std::string_view path, int64_t* out) {
    if (node.IsNull()) return;
    int64_t value = 0;
    if (!node.IsScalar() || !IsPlainOrIntTag(node) || !ParseYamlInt(node.Scalar(), &value)) {
      return Problem(node, path, "an integer", std::to_string(*out));
    }
    *out = value;
  }

  // A byte count that must be positive; another value leaves `out` as it is.
  void Positive(const YAML::Node& node, std::string_view path, int64_t* out) {
    int64_t value = *out;
    Int(node, path, &value);
    if (value > 0) {
      *out = value;
    } else {
      Warn(node.Mark(), std::string(path) + ": " + Shown(node) + " is not positive; using " +
                            std::to_string(*out));
    }
  }

  // Price entries by model prefix; an invalid entry leaves every price as it was.
  void Prices(const YAML::Node& node, std::map<std::string, ModelPrice>* out) {
    if (auto st = DecodePriceEntries(node, out); !st) {
      problems_.push_back("pricing: " + st.error().message());
      Warn(node.Mark(), "pricing: " + st.error().message() + "; no price of config.yaml is used");
    }
  }

  // A mapping's pairs handed to `field` by key and dotted path; false when the node is no
  // usable mapping. Keys this program does not know are reported with the nearest known.
  bool Mapping(const YAML::Node& node, std::string_view path, const Field& field) {
    if (node.IsNull()) return false;
    if (!node.IsMap()) {
      Problem(node, path, "a mapping", "the earlier values of its keys");
      return false;
    }
    if (!UniqueKeys(node, path)) return false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      const std::string child = path.empty() ? key : std::string(path) + "." + key;
      if (!IsInsideOpenMapping(child) && !IsKnownKey(child)) UnknownKey(it->first, child);
      field(key, child, it->second);
    }
    return true;
  }

 private:
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 3 is accepted as an integer while
  // "3" in quotes is refused.
  static bool IsPlainOrIntTag(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "!!int";
  }

  // Decimal, or 0x / 0o / 0b prefixed, with an optional sign; '_' separators allowed.
  static bool ParseYamlInt(std::string text, int64_t* out) {
    // The text is taken by value because the separators are erased in place: 1_000 becomes 1000.
    std::erase(text, '_');
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // Something must follow the prefix: a bare "0x" stays decimal and fails at the 'x'. A leading
    // zero alone does not mean octal, so 010 is ten.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    // Wider than the result so that the bound can be tested after each step: v is at most 2^63
    // before the multiplication, and 2^63 * 16 + 15 still fits.
    unsigned __int128 v = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      // Letters are turned into digits for all bases, so this is what refuses 'a' in a decimal
      // number or 8 in an octal one.
      if (d >= base) return false;
      v = v * base + d;
      // The limit is 2^63 and not INT64_MAX because the smallest int64_t has that magnitude.
      // Testing inside the loop also stops long digit strings before v can wrap.
      if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
    }
    // Only a negative number may reach 2^63. The negation below is done in uint64_t, where 0 -
    // 2^63 wraps to 2^63 and converts to INT64_MIN; negating as int64_t would overflow.
    if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
    *out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
    return true;
  }

  // YAML forbids a key twice in one mapping; such a mapping is not taken at all, and the
  // report counts it as invalid YAML.
  bool UniqueKeys(const YAML::Node& node, std::string_view path) {
    std::map<std::string, YAML::Mark> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      auto [first, inserted] = seen.emplace(it->first.Scalar(), it->first.Mark());
      if (inserted) continue;
      problems_.push_back("line " + std::to_string(it->first.Mark().line + 1) + ": mapping key \"" +
                          it->first.Scalar() + "\" already defined");
      if (report_ != nullptr) {
        report_->errors.push_back(
            Place(file_, it->first.Mark()) + ": invalid YAML: the key `" + it->first.Scalar() +
            "` appears twice in " + (path.empty() ? "the file" : "`" + std::string(path) + "`") +
            " (first on line " + std::to_string(first->second.line + 1) + ")");
      }
      return false;
    }
    return true;
  }

  void UnknownKey(const YAML::Node& key, const std::string& path) {
    const std::string nearest = NearestKnownKey(path);
    Warn(key.Mark(), "unknown key `" + path + "`, ignored" +
                         (nearest.empty() ? "" : " (did you mean `" + nearest + "`?)"));
  }

  void Problem(const YAML::Node& node, std::string_view path, std::string_view wanted,
               const std::string& used) {
    problems_.push_back("line " + std::to_string(node.Mark().line + 1) +
                        ": cannot use the value of " + LastName(path) + " as " +
                        std::string(wanted));
    Warn(node.Mark(), std::string(path) + ": " + Shown(node) + " is not " + std::string(wanted) +
                          "; using " + used);
  }

  static std::string LastName(std::string_view path) {
    const size_t dot = path.rfind('.');
    return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
  }

  void Warn(const YAML::Mark& mark, const std::string& message) {
    if (report_ != nullptr) report_->warnings.push_back(Place(file_, mark) + ": " + message);
  }

  std::string file_;
  SettingsReport* report_;
  // In the order found; LoadFromText fails when there is at least one.
  std::vector<std::string> problems_;
};

void DecodeTimeouts(Decoder& d, const YAML::Node& node, std::string_view path, TimeoutsConfig& t) {
  d.Mapping(node, path, [&](const std::string& key, const std::string& p, const YAML::Node& v) {
    if (key == "read") d.Text(v, p, &t.Read);
    if (key == "write") d.Text(v, p, &t.Write);
    if (key == "idle") d.Text(v, p, &t.Idle);
    if (key == "upstream") d.Text(v, p, &t.Upstream);
    if (key == "shutdown") d.Text(v, p, &t.Shutdown);
  });
}

void DecodeLimits(Decoder& d, const YAML::Node& node, std::string_view path, ServerConfig& s) {
  d.Mapping(node, path, [&](const std::string& key, const std::string& p, const YAML::Node& v) {
    if (key == "connections") d.Int(v, p, &s.Limits.Connections);
    if (key == "conversation_file_bytes") d.Int(v, p, &s.Limits.ConversationFileBytes);
    if (key == "response") d.Positive(v, p, &s.MaxResponseBytes);
    if (key == "request_bodies") d.Positive(v, p, &s.MaxInflightBodyBytes);
  });
}

void DecodeServer(Decoder& d, const YAML::Node& node, ServerConfig& s) {
  d.Mapping(node, "server", [&](const std::string& key, const std::string& p, const YAML::Node& v) {
    if (key == "port") d.Text(v, p, &s.Port);
    if (key == "host") d.Text(v, p, &s.Host);
    if (key == "allowed_origins") d.Text(v, p, &s.AllowedOrigins);
    if (key == "allowed_hosts") d.Text(v, p, &s.AllowedHosts);
    if (key == "token") d.Text(v, p, &s.Token);
    if (key == "require_token") d.Text(v, p, &s.RequireToken);
    if (key == "timeouts") DecodeTimeouts(d, v, p, s.Timeouts);
    if (key == "limits") DecodeLimits(d, v, p, s);
  });
}

void DecodeProviders(Decoder& d, const YAML::Node& node, ProvidersConfig& p) {
  d.Mapping(
      node, "providers", [&](const std::string& key, const std::string& path, const YAML::Node& v) {
        if (key == "anthropic") {
          d.Mapping(v, path, [&](const std::string& k, const std::string& kp, const YAML::Node& x) {
            if (k == "base_url") d.Text(x, kp, &p.Anthropic.BaseURL);
            if (k == "version") d.Text(x, kp, &p.Anthropic.Version);
            if (k == "max_retries") d.Int(x, kp, &p.Anthropic.MaxRetries);
            if (k == "api_key") d.Text(x, kp, &p.Anthropic.APIKey);
          });
        }
        if (key == "openai") {
          d.Mapping(v, path, [&](const std::string& k, const std::string& kp, const YAML::Node& x) {
            if (k == "base_url") d.Text(x, kp, &p.OpenAI.BaseURL);
            if (k == "api_key") d.Text(x, kp, &p.OpenAI.APIKey);
          });
        }
      });
}

void DecodeStorage(Decoder& d, const YAML::Node& node, StorageConfig& s) {
  d.Mapping(node, "storage",
            [&](const std::string& key, const std::string& p, const YAML::Node& v) {
              if (key == "requests_dir") d.Text(v, p, &s.RequestsDir);
              if (key == "db_path") d.Text(v, p, &s.DBPath);
              if (key == "database_url") d.Text(v, p, &s.DatabaseURL);
              if (key == "user") d.Text(v, p, &s.User);
              if (key == "instance") d.Text(v, p, &s.Instance);
              if (key == "queue_bytes") d.Int(v, p, &s.QueueBytes);
              if (key == "commit_wait") d.Text(v, p, &s.CommitWaitText);
              if (key == "max_response_bytes") d.Int(v, p, &s.MaxResponseBytes);
              if (key == "retention") d.Text(v, p, &s.RetentionText);
              if (key == "max_bytes") d.Int(v, p, &s.MaxBytes);
            });
}

void DecodeTelemetry(Decoder& d, const YAML::Node& node, TelemetryConfig& t) {
  d.Mapping(node, "telemetry",
            [&](const std::string& key, const std::string& p, const YAML::Node& v) {
              if (key == "endpoint") d.Text(v, p, &t.Endpoint);
              if (key == "traces_endpoint") d.Text(v, p, &t.TracesEndpoint);
              if (key == "headers") d.Text(v, p, &t.Headers);
              if (key == "service_name") d.Text(v, p, &t.ServiceName);
              if (key == "capture_content") d.Text(v, p, &t.CaptureContent);
              if (key == "batch_size") d.Int(v, p, &t.BatchSize);
              if (key == "schedule_delay_ms") d.Int(v, p, &t.ScheduleDelayMs);
              if (key == "timeout_ms") d.Int(v, p, &t.TimeoutMs);
              if (key == "max_backoff") d.Text(v, p, &t.MaxBackoffText);
            });
}

void DecodeMappings(Decoder& d, const YAML::Node& node, std::string_view path,
                    std::map<std::string, std::string>& m) {
  if (node.IsNull()) {
    m.clear();  // null mappings: no mappings at all
    return;
  }
  d.Mapping(node, path, [&](const std::string& agent, const std::string& p, const YAML::Node& v) {
    if (v.IsNull()) {
      m.try_emplace(agent);
      return;
    }
    std::string model;
    d.Text(v, p, &model);
    if (v.IsScalar()) m[agent] = model;
  });
}

void DecodeSubagents(Decoder& d, const YAML::Node& node, SubagentsConfig& s) {
  d.Mapping(node, "subagents",
            [&](const std::string& key, const std::string& p, const YAML::Node& v) {
              if (key == "mappings") DecodeMappings(d, v, p, s.Mappings);
            });
}

}  // namespace

base::Status Config::LoadFromText(std::string_view yaml, SettingsReport* report,
                                  std::string_view file) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));  // the first document only
  } catch (const YAML::Exception& e) {
    if (report != nullptr) {
      report->errors.push_back(Place(file, e.mark) + ": invalid YAML: " + e.msg +
                               TabHint(yaml, e.mark) + "; nothing of the file is used");
    }
    return base::Fail(std::string("yaml: ") + e.what());
  }
  Decoder d(file, report);
  try {
    if (!root.IsNull() && !root.IsMap()) {
      if (report != nullptr) {
        report->errors.push_back(std::string(file) +
                                 ": invalid settings: the file holds no mapping of keys");
      }
      return base::Fail("yaml: the document is no mapping");
    }
    d.Mapping(root, "", [&](const std::string& key, const std::string&, const YAML::Node& v) {
      if (key == "server") DecodeServer(d, v, Server);
      if (key == "providers") DecodeProviders(d, v, Providers);
      if (key == "storage") DecodeStorage(d, v, Storage);
      if (key == "subagents") DecodeSubagents(d, v, Subagents);
      if (key == "telemetry") DecodeTelemetry(d, v, Telemetry);
      if (key == "pricing") d.Prices(v, &Pricing);
    });
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  if (!d.problems().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const auto& p : d.problems()) message += "\n  " + p;
    return base::Fail(message);
  }
  return {};
}

base::Status Config::loadFromFile(const std::string& path, SettingsReport* report) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return LoadFromText(*text, report, path);
}

}  // namespace tapwise::config
