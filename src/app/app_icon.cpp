#include "app/app_icon.h"

#include <QColor>
#include <QPixmap>

#include <system_error>

#include "core/app_paths.h"

namespace quillora {

std::filesystem::path get_resource_path(const std::string& relative_path) {
  return get_executable_dir() / relative_path;
}

QIcon load_app_icon_from(const std::filesystem::path& program_dir) {
  // Only existence is tested: an unreadable file still wins over the fallback.
  try {
    const std::filesystem::path icon_path = program_dir / APP_ICON_FILE_NAME;
    std::error_code error;
    if (std::filesystem::exists(icon_path, error)) {
      return QIcon(QString::fromStdString(icon_path.string()));
    }
  } catch (...) {
  }
  const std::filesystem::path ui_icon_path = program_dir / "ui" / APP_ICON_FILE_NAME;
  std::error_code error;
  if (std::filesystem::exists(ui_icon_path, error)) {
    return QIcon(QString::fromStdString(ui_icon_path.string()));
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor(Qt::blue));
  return QIcon(pixmap);
}

QIcon load_app_icon() {
  std::filesystem::path program_dir;
  try {
    program_dir = get_resource_path(APP_ICON_FILE_NAME).parent_path();
  } catch (...) {
    // No program folder: the lookup below finds nothing and gives the fallback.
  }
  return load_app_icon_from(program_dir);
}

}  // namespace quillora
