// kuvo-ui-shot (test-only): draws the gallery, the main window or one component on the
// UI bench and writes a PNG and the probe's item tree. Everything it draws is compiled
// in, so the program runs anywhere alone.
//
//   kuvo-ui-shot (--gallery | --window | --qml DECLARATION) --png FILE [--tree FILE]
//                [--state JSON-FILE] [--language INDEX] [--size WxH] [--scale S]
//                [--steps MS[,MS…]]
#include <fmt/format.h>

#include <QFile>
#include <QStringList>
#include <cstdio>
#include <expected>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "src/i18n/fonts.h"
#include "src/i18n/languages.h"
#include "ui/tests/app_state_json.h"
#include "ui/tests/probe.h"
#include "ui/tests/ui_harness.h"

namespace kuvo_ui_bench {
namespace {

constexpr const char* kUsage =
    "usage: kuvo-ui-shot (--gallery | --window | --qml DECLARATION) --png FILE [--tree FILE] "
    "[--state JSON-FILE] [--language INDEX] [--size WxH] [--scale S] [--steps MS[,MS...]]";

// An empty `tree` or `state` and a negative `language` mean the option was not given, and shoot()
// then skips that step. `png` has no such default: parse() refuses a request without it.
struct ShotRequest {
  enum class Source { Gallery, Window, Qml } source = Source::Gallery;
  QString qml;
  std::string png, tree, state;
  int language = -1;
  QSize size = kDesignSize;
  double scale = 1;
  QList<qint64> steps;
};

// Walks the arguments once, left to right, and stops at the first error. A repeated option
// overwrites the earlier value and the last source flag wins, but `--steps` appends, so two of
// them run one after the other.
std::expected<ShotRequest, std::string> parse(int argc, char** argv) {
  ShotRequest request;
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Takes the next argument and moves the loop's own `i` past it, so the value is not read again
    // as a flag. It is taken as it stands, even if it begins with dashes.
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= argc) return std::unexpected(flag + " needs a value");
      return std::string(argv[++i]);
    };
    if (flag == "--gallery" || flag == "--window") {
      request.source = flag == "--gallery" ? ShotRequest::Source::Gallery : ShotRequest::Source::Window;
      chosen = true;
      continue;
    }
    // Past this point each flag needs a value, so an unknown flag at the very end is reported as
    // lacking a value, not as unknown.
    auto text = value();
    if (!text) return std::unexpected(text.error());
    bool ok = true;
    if (flag == "--qml") {
      request.source = ShotRequest::Source::Qml;
      request.qml = QString::fromStdString(*text);
      chosen = true;
    } else if (flag == "--png") {
      request.png = *text;
    } else if (flag == "--tree") {
      request.tree = *text;
    } else if (flag == "--state") {
      request.state = *text;
    } else if (flag == "--language") {
      request.language = QString::fromStdString(*text).toInt(&ok);
    } else if (flag == "--scale") {
      request.scale = QString::fromStdString(*text).toDouble(&ok);
    } else if (flag == "--size") {
      const QStringList parts = QString::fromStdString(*text).split('x');
      ok = parts.size() == 2;
      if (ok) request.size = QSize(parts[0].toInt(&ok), parts[1].toInt());
    } else if (flag == "--steps") {
      for (const QString& step : QString::fromStdString(*text).split(',')) {
        request.steps.append(step.toLongLong(&ok));
        // The next conversion would overwrite `ok`, so the loop must stop here for `16,abc,32` to
        // be refused.
        if (!ok) break;
      }
    } else {
      return std::unexpected("unknown argument " + flag);
    }
    if (!ok) return std::unexpected("bad value for " + flag + ": " + *text);
  }
  if (!chosen || request.png.empty()) return std::unexpected(std::string(kUsage));
  return request;
}

// Builds the bench, applies the request to it, then draws. The order matters: size, scale,
// language and state must all be in place before the clock runs and the picture is taken.
std::expected<void, std::string> shoot(const ShotRequest& request) {
  std::expected<std::unique_ptr<UiHarness>, std::string> harness = [&] {
    switch (request.source) {
      case ShotRequest::Source::Window: return UiHarness::main_window();
      case ShotRequest::Source::Qml: return UiHarness::component(request.qml, request.size);
      case ShotRequest::Source::Gallery: break;
    }
    return UiHarness::from_url(QUrl(QString(kGalleryUrl)), request.size);
  }();
  if (!harness) return std::unexpected(harness.error());
  UiHarness& bench = **harness;
  // main_window() takes no size, so this is where `--size` reaches the main window.
  bench.window().resize(request.size);
  bench.app_state().write_ui_scale(static_cast<float>(request.scale));
  // Index, font and direction are separate properties of UiText, so they are written together to
  // keep the text consistent with its language.
  if (request.language >= 0) {
    const auto index = static_cast<kuvo::i18n::LanguageIndex>(request.language);
    const std::string_view code = kuvo::i18n::language_code(index);
    bench.ui_text().write_language(request.language);
    bench.ui_text().write_font_family(QString::fromUtf8(kuvo::i18n::font_for_language(index)));
    bench.ui_text().write_right_to_left(code == "ar" || code == "ur");
  }
  if (!request.state.empty()) {
    std::ifstream file(request.state);
    // With exceptions turned off, a parse failure gives a discarded value. A file that cannot be
    // opened reads as empty input and ends in the same error.
    const nlohmann::json values = nlohmann::json::parse(file, nullptr, false);
    if (values.is_discarded()) return std::unexpected("the state file is not JSON: " + request.state);
    if (auto applied = apply_app_state_json(bench.app_state(), values); !applied)
      return std::unexpected(applied.error());
  }
  // Lets bindings take up the values written above before any animation time passes.
  bench.settle();
  // `--steps 16,200` makes two calls, 216 ms in total, with bindings settling after 16 ms and
  // again at the end. Without steps this loop leaves the clock alone.
  for (const qint64 step : request.steps) bench.advance(step);
  const QImage shot = bench.grab();
  // The format is named, so the file is a PNG whatever its extension.
  if (!shot.save(QString::fromStdString(request.png), "PNG"))
    return std::unexpected("cannot write " + request.png);
  // The tree is taken after the grab, with the clock at the same point as in the picture. If
  // writing it fails, the PNG is already on disk.
  if (!request.tree.empty()) {
    std::ofstream tree(request.tree);
    tree << item_tree(*bench.root(), *bench.window().contentItem()).dump(2) << '\n';
    if (!tree) return std::unexpected("cannot write " + request.tree);
  }
  return {};
}

}  // namespace
}  // namespace kuvo_ui_bench

int main(int argc, char** argv) {
  // Arguments are checked before the application starts, so a bad command line ends with 2 without
  // starting it. A failure while drawing or writing ends with 1.
  const auto request = kuvo_ui_bench::parse(argc, argv);
  if (!request) {
    std::fprintf(stderr, "kuvo-ui-shot: %s\n", request.error().c_str());
    return 2;
  }
  kuvo_ui_bench::start_bench_application();
  if (auto done = kuvo_ui_bench::shoot(*request); !done) {
    std::fprintf(stderr, "kuvo-ui-shot: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
