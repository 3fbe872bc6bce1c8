/*
 * Runs QML in an offscreen window against AppState and UiText objects, so that tests can send
 * input, move time and read pixels. The public loaders all pass through loaded(), which starts the
 * application, prepares a harness and its window, and has load() create the items. The application
 * and the animation clock are shared and live until the process ends, while the engine, window and
 * root item belong to one harness. Methods that send input or move the clock finish with settle(),
 * so posted events have run before a test reads the result.
 */
#include "ui/tests/ui_harness.h"

#include <stdlib.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleHints>
#include <cstdlib>

#include "src/app/ui_singletons.h"
#include "src/core/app/wire_callbacks.h"

// The QML module is linked in statically; this pulls in its plugin so that the engine can resolve
// the module's types.
Q_IMPORT_QML_PLUGIN(Kuvo_UiPlugin)

namespace kuvo_ui_bench {
namespace {

// fontconfig reads its file by path: the committed one is written out from the
// resources, so a bench program copied anywhere draws with the same fonts.
void use_bench_fonts_conf() {
  // The process id keeps bench programs running side by side from overwriting each other's file.
  const QString path = QDir::temp().filePath(QStringLiteral("kuvo-ui-fonts-%1.conf").arg(::getpid()));
  QFile source(QStringLiteral(":/kuvo_ui_bench/fonts.conf"));
  QFile target(path);
  if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly | QIODevice::Truncate))
    target.write(source.readAll());
  ::setenv("FONTCONFIG_FILE", QFile::encodeName(path).constData(), 1);
}

// Has to run before QGuiApplication is constructed, because Qt picks its platform from the
// environment then. The last argument of 1 replaces values already set in the shell.
void fix_environment() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  ::setenv("QSG_RENDER_LOOP", "basic", 1);
  // Settings from a developer's desktop could change the scale or the DPI, and load() refuses
  // anything but a ratio of 1 and 96 DPI.
  for (const char* name :
       {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_AUTO_SCREEN_SCALE_FACTOR",
        "QT_ENABLE_HIGHDPI_SCALING", "QT_QPA_PLATFORMTHEME"})
    ::unsetenv(name);
  use_bench_fonts_conf();
}

// QFontDatabase needs a running QGuiApplication, so this comes after its construction.
void load_inter() {
  for (const char* weight : {"Regular", "Medium", "SemiBold", "Bold"})
    QFontDatabase::addApplicationFont(QStringLiteral(":/kuvo_ui_bench/fonts/Inter-%1.otf").arg(weight));
}

}  // namespace

// Each harness calls this, but only the first call does the work. The order is fixed: environment,
// application, then the fonts and the clock that depend on it.
void start_bench_application() {
  if (QGuiApplication::instance() != nullptr) return;
  fix_environment();
  // QGuiApplication keeps referring to argc and argv after its constructor returns, so they must
  // outlive this function.
  static int argc = 1;
  static char name[] = "kuvo-ui-bench";
  static char* argv[] = {name, nullptr};
  // Never destroyed: its destructor would run after the thread storage it needs at exit.
  new QGuiApplication(argc, argv);
  // Stops the text cursor from blinking, so a picture of a focused field does not depend on when
  // it was taken.
  QGuiApplication::styleHints()->setCursorFlashTime(0);
  load_inter();
  // From here on Qt's animations on this thread take their time from the bench clock and stand
  // still between calls to advance().
  bench_clock().install();
}

ManualAnimationDriver& bench_clock() {
  static ManualAnimationDriver* clock = new ManualAnimationDriver;  // lives as long as the application
  return *clock;
}

UiHarness::UiHarness()
    : app_state_(std::make_unique<kuvo_client::AppState>()),
      ui_text_(std::make_unique<kuvo_client::UiText>()) {
  // Texts by key echo: a screen shows the keys it asks for.
  ui_text_->install_handlers({
      .text_for_key = [](int, const QString& key) { return key; },
      .lines_for_key = [](int, const QString& key) { return QStringList{key}; },
      .language_display_name = [](int language) { return QString::number(language); },
      .support_hours_text = [](int, bool) { return QStringLiteral("support_hours"); },
  });
}

// The root goes first, while the engine its bindings run in and the window showing it still exist.
// The singletons are cleared here in the body because the members app_state_ and ui_text_ are
// freed only after it. After a failed load root_ is null and the delete does nothing.
UiHarness::~UiHarness() {
  delete root_;
  window_.reset();
  engine_.reset();
  kuvo_client::install_ui_singletons({});
}

std::expected<std::unique_ptr<UiHarness>, std::string> UiHarness::loaded(const QUrl& url,
                                                                         const QByteArray* data, QSize host,
                                                                         Texts texts) {
  start_bench_application();
  std::unique_ptr<UiHarness> harness(new UiHarness);
  // Replaces the key echo from the constructor, and does so before load() so that the first
  // evaluation of the bindings already reads the tables.
  if (texts == Texts::Tables) kuvo_client::install_text_handlers(*harness->ui_text_);
  harness->window_ = std::make_unique<QQuickWindow>();
  harness->window_->resize(host);
  if (auto result = harness->load(url, data); !result) return std::unexpected(result.error());
  return harness;
}

std::expected<std::unique_ptr<UiHarness>, std::string> UiHarness::component(const QString& qml, QSize host,
                                                                            Texts texts) {
  const QByteArray data = ("import QtQuick\nimport QtQuick.Shapes\nimport Kuvo.Ui\n" + qml).toUtf8();
  return loaded(QUrl(QStringLiteral("qrc:/kuvo_ui_bench/Component.qml")), &data, host, texts);
}

std::expected<std::unique_ptr<UiHarness>, std::string> UiHarness::from_url(const QUrl& url, QSize host) {
  return loaded(url, nullptr, host);
}

std::expected<std::unique_ptr<UiHarness>, std::string> UiHarness::main_window() {
  return loaded(QUrl(QString(kuvo_client::kUiMainWindow)), nullptr, kDesignSize);
}

std::expected<void, std::string> UiHarness::load(const QUrl& url, const QByteArray* data) {
  // The objects must be in place before the component is created, since its bindings read them at
  // once.
  kuvo_client::install_ui_singletons({.app_state = app_state_.get(), .ui_text = ui_text_.get()});
  engine_ = std::make_unique<QQmlEngine>();
  engine_->addImportPath(QString(kuvo_client::kUiImportPath));
  QQmlComponent component(engine_.get());
  if (data != nullptr)
    component.setData(*data, url);
  else
    component.loadUrl(url);
  QObject* created = component.create();
  // The cast gives null both when creation failed and when the root is not an Item; in the second
  // case the object still has to be deleted.
  root_ = qobject_cast<QQuickItem*>(created);
  if (root_ == nullptr) {
    delete created;
    return std::unexpected("the component did not load: " + component.errorString().toStdString());
  }
  // Sets the visual parent only; the harness still owns root_ and deletes it.
  root_->setParentItem(window_->contentItem());
  window_->setColor(Qt::white);
  window_->show();
  // Tests use design coordinates directly as pixel positions in a grab. At a ratio of 2 the
  // picture would be twice as large and they would read the wrong places.
  if (window_->devicePixelRatio() != 1.0) return std::unexpected(std::string("device pixel ratio is not 1"));
  if (window_->screen() != nullptr && window_->screen()->logicalDotsPerInch() != 96.0)
    return std::unexpected(std::string("logical DPI is not 96"));
  settle();
  return {};
}

// Searches the visual tree breadth first, so of several items with the same name the one nearest
// the root wins, and among equals the earlier sibling. Gives null when there is no match.
QQuickItem* UiHarness::item(const QString& object_name) const {
  if (root_ == nullptr) return nullptr;
  if (root_->objectName() == object_name) return root_;
  QList<QQuickItem*> pending = root_->childItems();
  while (!pending.isEmpty()) {
    QQuickItem* next = pending.takeFirst();
    if (next->objectName() == object_name) return next;
    pending.append(next->childItems());
  }
  return nullptr;
}

QRectF UiHarness::design_rect(const QQuickItem* item) const {
  return item->mapRectToItem(window_->contentItem(), QRectF(0, 0, item->width(), item->height()));
}

// The clock delivers posted events before each frame, so those posted by the last frame still need
// the settle().
void UiHarness::advance(qint64 ms) {
  bench_clock().advance_by(ms);
  settle();
}

void UiHarness::settle() { QCoreApplication::processEvents(); }

// Settles first so that changes made just before are in the picture, and converts so that callers
// get one known pixel format.
QImage UiHarness::grab() {
  settle();
  return window_->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

void UiHarness::click(QPointF design_point) {
  QMouseEvent press(QEvent::MouseButtonPress, design_point, window_->mapToGlobal(design_point),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &press);
  // The buttons argument is the state after the event: the left button is held during the press
  // and no longer at the release.
  QMouseEvent release(QEvent::MouseButtonRelease, design_point, window_->mapToGlobal(design_point),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &release);
  settle();
}

// The window passes the key to the item with active focus, so a field must be focused first. A
// text input inserts the event's text, not the key code, so printable keys need `text`.
void UiHarness::press_key(int key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window_.get(), &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window_.get(), &release);
  settle();
}

double share_of_colour(const QImage& image, QRect rect, QColor colour, int tolerance) {
  // Only the part inside the image counts, in the divisor too: a rect hanging half outside is
  // judged by its inner half. With nothing inside, the share is 0 instead of a division by zero.
  rect = rect.intersected(image.rect());
  if (rect.isEmpty()) return 0;
  qint64 matching = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence <=.
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // Each channel must be within the tolerance by itself; alpha is ignored.
      if (std::abs(pixel.red() - colour.red()) <= tolerance &&
          std::abs(pixel.green() - colour.green()) <= tolerance &&
          std::abs(pixel.blue() - colour.blue()) <= tolerance)
        ++matching;
    }
  }
  return static_cast<double>(matching) / (static_cast<double>(rect.width()) * rect.height());
}

}  // namespace kuvo_ui_bench
