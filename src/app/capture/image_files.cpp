/*
 * Turns a picture into encoded bytes for a file or the clipboard. The raster formats all go
 * through one encoder helper, which converts to RGB first. The SVG form embeds the PNG result, and
 * the packed bitmap is the BMP result with its front cut off. When writing a file, the suffix is
 * folded and matched to a format before anything is encoded, so an unsupported name leaves the
 * target untouched.
 */
#include "app/capture/image_files.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/markup.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::capture {

std::string file_suffix(const std::filesystem::path& target) {
  const std::string name = platform::path_text(target.filename());
  const auto dot = name.rfind('.');
  // A name such as ".png" has its last dot at index 0 and counts as having no suffix, as does
  // "chart." with nothing after the dot. "a.b.PNG" gives ".png".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::casefold(std::string_view(name).substr(dot));
}

std::optional<ImageFormat> format_for_suffix(std::string_view folded_suffix) {
  if (folded_suffix == ".png") return ImageFormat::Png;
  if (folded_suffix == ".jpg" || folded_suffix == ".jpeg") return ImageFormat::Jpeg;
  if (folded_suffix == ".bmp") return ImageFormat::Bmp;
  if (folded_suffix == ".svg") return ImageFormat::Svg;
  return std::nullopt;
}

QImage to_rgb(const QImage& image) {
  // An image already in RGB888 is returned as it is, sharing its pixel data; any other format is
  // converted, which drops an alpha channel.
  return image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
}

namespace {

std::string encode_raster(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The buffer carries no file name to infer a format from, so the format is passed explicitly.
  QImageWriter writer(&buffer, format);
  if (!writer.write(to_rgb(image)))
    throw Error("Das Bild konnte nicht kodiert werden: " + writer.errorString().toStdString());
  return bytes.toStdString();
}

}  // namespace

std::string svg_document(const QImage& image, std::string_view title) {
  const std::string png = encode_raster(image, "png");
  // The title lands inside a quoted attribute, so it is escaped; a raw quote would end the
  // attribute early.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(image.width()) +
                    "\" height=\"" + std::to_string(image.height()) + "\" role=\"img\" aria-label=\"" +
                    markup::escape(title) + "\">";
  out += "<image width=\"100%\" height=\"100%\" href=\"data:image/png;base64,";
  out += crypto::base64_encode(png);
  out += "\"/></svg>\n";
  return out;
}

std::string encode_image(const QImage& image, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return encode_raster(image, "png");
    case ImageFormat::Jpeg:
      return encode_raster(image, "jpeg");
    case ImageFormat::Bmp:
      return encode_raster(image, "bmp");
    case ImageFormat::Svg:
      // There is no title parameter here, so the label stays empty. write_image_file calls
      // svg_document itself to pass its title on.
      return svg_document(image, "");
  }
  // Reached only by a value outside the four enumerators.
  throw Error("unbekanntes Bildformat");
}

std::string packed_dib(const QImage& image) {
  constexpr std::size_t FILE_HEADER_SIZE = 14;
  std::string bmp = encode_raster(image, "bmp");
  // substr throws std::out_of_range when the start lies past the end, so a shorter result is
  // reported as an Error first.
  if (bmp.size() < FILE_HEADER_SIZE) throw Error("Das Bild konnte nicht kodiert werden.");
  return bmp.substr(FILE_HEADER_SIZE);
}

void write_image_file(const QImage& image, const std::filesystem::path& target, std::string_view title) {
  const std::string suffix = file_suffix(target);
  const auto format = format_for_suffix(suffix);
  if (!format) throw Error("'" + suffix + "'");
  const std::string bytes =
      *format == ImageFormat::Svg ? svg_document(image, title) : encode_image(image, *format);
  files::write_file_atomic(target, bytes, files::WriteOptions{.user_chosen_target = true});
}

}  // namespace kelmora::capture
