// Fuzzes content sniffing with the input as a file's first bytes. The type is
// never empty and is one of the signature table's; only the first 512 bytes
// count; white space before markup keeps it markup; the text types agree with
// the bytes; and typing an open file sniffs the same and leaves it at its start.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/media_types.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

bool is_known(std::string_view type) {
  for (auto t : kKnownTypes) {
    if (t == type) return true;
  }
  return false;
}

bool has_binary_byte(std::string_view data) {
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

// One in-memory file, rewritten for every input.
int scratch_file() {
  static const int fd = ::memfd_create("sniff", 0);
  SRV_FUZZ_CHECK(fd >= 0, "an in-memory file can be made");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view head = bytes.substr(0, assets::kSniffLength);
  const std::string_view type = assets::sniff_media_type(bytes);
  SRV_FUZZ_CHECK(!type.empty() && is_known(type), "the type is one of the signature table's");
  SRV_FUZZ_CHECK(assets::sniff_media_type(head) == type, "only the first 512 bytes count");

  if (type == "application/octet-stream") {
    SRV_FUZZ_CHECK(has_binary_byte(head), "only binary bytes leave a file untyped");
  }
  if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) {
    SRV_FUZZ_CHECK(!has_binary_byte(head), "plain text holds no binary byte");
  }
  if ((type == "text/html; charset=utf-8" || type == "text/xml; charset=utf-8") &&
      head.size() + 4 <= assets::kSniffLength) {
    const std::string spaced = " \t\r\n" + std::string(head);
    SRV_FUZZ_CHECK(assets::sniff_media_type(spaced) == type,
                   "white space before markup keeps it markup");
  }

  // The same bytes as an open file without an extension: sniffed alike, and
  // the file is back at its start for the body to be read.
  static const assets::MediaTypeTable table = assets::MediaTypeTable::build({}, {});
  const int fd = scratch_file();
  SRV_FUZZ_CHECK(::ftruncate(fd, 0) == 0, "the scratch file empties");
  SRV_FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
                 "the scratch file fills");
  SRV_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0, "the scratch file rewinds");
  const auto by_file = assets::media_type_of_file("upload", fd, table);
  SRV_FUZZ_CHECK(by_file.has_value() && *by_file == type, "a file is sniffed as its bytes are");
  SRV_FUZZ_CHECK(::lseek(fd, 0, SEEK_CUR) == 0, "sniffing leaves the file at its start");
  const auto by_name = assets::media_type_of_file("UPLOAD.CSS", fd, table);
  SRV_FUZZ_CHECK(by_name.has_value() && *by_name == "text/css; charset=utf-8",
                 "a known extension wins over the bytes, in any case");
  return 0;
}
