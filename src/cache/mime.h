// MIME types by file extension: a built-in table extended, once, from the
// host's MIME databases.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cache {

// Where the host's MIME databases are looked for. The shared-MIME glob files
// are tried in order and only the first that opens is read; it adds only
// extensions the table lacks. The classic mime.types files are read, all
// that exist and in order, only when no glob file opens; their entries
// replace earlier ones.
struct MimeSources {
  std::vector<std::string> glob_files = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
  std::vector<std::string> mime_types_files = {"/etc/mime.types", "/etc/apache2/mime.types",
                                               "/etc/apache/mime.types",
                                               "/etc/httpd/conf/mime.types"};
};

// One loaded table. Immutable once built, so it may be read from any thread.
class MimeTable {
 public:
  // The built-in entries extended from `sources`. Files that do not open are
  // skipped; lines that do not parse, and types that are not media types,
  // are ignored.
  static MimeTable Load(const MimeSources& sources);

  // The type registered for `extension` (with its dot, e.g. ".js"): the
  // extension as written first, then its lower-case form against the
  // lower-case forms of the registered ones, so ".JS" finds ".js" and ".foo"
  // finds ".Foo". Of two registered extensions that differ only by case, the
  // one registered last answers the lower-case lookup. "" when none.
  std::string_view Lookup(std::string_view extension) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The process-wide table, loaded from the default sources on first use.
const MimeTable& DefaultMimeTable();

// The extension of `name`: from its last "." to the end, looked for only
// after the last "/". "" when the last segment has no ".".
std::string_view ExtensionOf(std::string_view name);

// The type for `name` by its extension in the process-wide table, or
// "application/octet-stream" when the extension is empty or unknown.
std::string ContentTypeFor(std::string_view name);

}  // namespace cache
