/*
 * Runs one curl transfer whose callbacks share a Transfer record: the header callback notes the
 * length, the body callback feeds the ReleaseWriter, and the prerequest and progress callbacks
 * time the wait for the reply head. When curl is done, the writer decides by length and digest
 * whether the file gets its final name. prepare_update_folder has to come first, since the writer
 * creates its file in the folder but not the folder itself.
 */
#include "src/core/update/release_download.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "src/core/api/api_client.h"
#include "src/core/api/curl_agent.h"
#include "src/core/update/release_writer.h"
#include "src/core/update/update_client_texts.h"
#include "src/update/update_texts.h"

namespace kuvo_client {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr long kConnectLimitSecs = 10;
constexpr auto kHeadLimit = std::chrono::seconds(30);
constexpr long kMaxRedirects = 10;
constexpr long kBufferBytes = 64 * 1024;

// The callbacks can only tell curl to stop, so the reason is kept here for download_release_file
// to turn into a text. The writer is borrowed and must stay in place for the whole transfer.
struct Transfer {
  ReleaseWriter* writer = nullptr;
  std::optional<std::string> write_error;
  std::optional<std::string> content_length;
  bool content_encoding = false;
  std::optional<SteadyClock::time_point> connected_at;
  bool head_started = false;
  bool head_timed_out = false;
};

// Returning fewer bytes than were delivered makes curl end the transfer with an error; the
// writer's own text is saved first.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (auto written = transfer->writer->write(std::string_view(data, bytes)); !written) {
    transfer->write_error = std::move(written.error());
    return 0;
  }
  return bytes;
}

// Headers of the last reply count: a redirect's are dropped at the next status line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->head_started = true;
  // Without this reset, a redirect's Content-Length of 154 would be held against a final reply
  // that sends no length.
  if (line.starts_with("HTTP/")) {
    transfer->content_length.reset();
    transfer->content_encoding = false;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive. The cast is needed because tolower is undefined for
  // negative char values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (value.ends_with('\n') || value.ends_with('\r')) value.remove_suffix(1);
  // Only the line end has been cut: "Content-Length: 1024" is stored as " 1024", and
  // content_length_value trims the space.
  if (name == "content-length") transfer->content_length = std::string(value);
  if (name == "content-encoding") transfer->content_encoding = true;
  return line.size();
}

// curl calls this once a connection stands and before the request goes out, for redirects as well,
// so each request gets its own 30 seconds for the head.
int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected_at = SteadyClock::now();
  transfer->head_started = false;
  return CURL_PREREQFUNC_OK;
}

// Before the connection stands, the connect timeout governs; after the first header line nothing
// is timed here, so a big file may take as long as it needs. A non-zero return aborts the
// transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->head_started || !transfer->connected_at) return 0;
  if (SteadyClock::now() - *transfer->connected_at < kHeadLimit) return 0;
  transfer->head_timed_out = true;
  return 1;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::expected<std::filesystem::path, std::string> prepare_update_folder(const std::filesystem::path& cache) {
  const auto folder = cache / "update";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // create_directories leaves the mode of an existing folder alone, so the mode is set separately
  // each time.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  if (error) return std::unexpected(error.message());
  return folder;
}

std::expected<std::filesystem::path, std::string> download_release_file(const kuvo_update::Release& release,
                                                                        const std::filesystem::path& folder) {
  if (!release.sha256) return std::unexpected(std::string(kuvo_update::texts::kNoDigest));
  const std::string name =
      kuvo_update::url_file_name(release.url).value_or(std::string(update_texts::kDefaultFileName));
  // Opened before curl is set up, so a folder that cannot be written to fails without any network
  // traffic.
  auto writer = ReleaseWriter::create(folder / name);
  if (!writer) return std::unexpected(std::move(writer.error()));

  init_http_library();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("curl_easy_init failed"));
  Transfer transfer;
  transfer.writer = &*writer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, release.url.c_str());
  set_common_options(h, std::string(kUserAgent), kMaxRedirects);
  // A status of 400 or above becomes an error, so an error page is not written as if it were the
  // release.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectLimitSecs);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // curl calls the progress callback only when NOPROGRESS is off; without this line the head limit
  // would never fire.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(h);
  // A body cut short is judged by the length check below, with its own text.
  if (code != CURLE_OK && !(code == CURLE_PARTIAL_FILE && !transfer.write_error)) {
    writer->abandon();
    // Causes recorded by the callbacks come first, because curl itself would report only a generic
    // write failure or abort.
    if (transfer.write_error) return std::unexpected(std::move(*transfer.write_error));
    if (transfer.head_timed_out) return std::unexpected(std::string("Timeout was reached"));
    return std::unexpected(std::string(error_text[0] ? error_text : curl_easy_strerror(code)));
  }
  // With a content encoding the announced length counts encoded bytes, which need not match what
  // is written. Without a usable length, finish skips that check and the digest still decides.
  std::optional<std::uint64_t> expected;
  if (transfer.content_length && !transfer.content_encoding)
    expected = content_length_value(*transfer.content_length);
  return writer->finish(expected, release.sha256);
}

}  // namespace kuvo_client
