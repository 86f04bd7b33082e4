#include "app/ui/resources.hpp"

#include <QCoreApplication>
#include <QString>
#include <system_error>

#include "kelmora/build_settings.hpp"

namespace kelmora::ui {

namespace fs = std::filesystem;

fs::path bundle_folder() {
  std::error_code ec;
  fs::path bin;
  if (QCoreApplication::instance() != nullptr) {
    bin = fs::path(QCoreApplication::applicationDirPath().toStdU16String());
  } else {
#ifndef _WIN32
    bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
  }
  if (!bin.empty()) {
    fs::path installed = bin / fs::path(build::INSTALLED_DATA_RELDIR);
    if (fs::is_directory(installed, ec)) return installed.lexically_normal();
  }
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(build::SOURCE_DATA_DIR)));
}

fs::path resource_path(std::string_view name) {
  return bundle_folder() / "assets" / fs::path(std::u8string(name.begin(), name.end()));
}

int subsample_factor(int extent, int target) {
  if (target <= 0) return 1;
  const int factor = extent / target;
  return factor < 1 ? 1 : factor;
}

QImage subsample(const QImage& image, int target) {
  if (image.isNull()) return image;
  const int fx = subsample_factor(image.width(), target);
  const int fy = subsample_factor(image.height(), target);
  if (fx == 1 && fy == 1) return image;
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  const int width = (source.width() + fx - 1) / fx;
  const int height = (source.height() + fy - 1) / fy;
  QImage out(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(source.constScanLine(y * fy));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < width; ++x) dst[x] = src[x * fx];
  }
  return out;
}

QImage load_image(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  QImage image;
  if (!image.load(QString::fromStdU16String(path.u16string()))) return {};
  return image;
}

}  // namespace kelmora::ui
