#pragma once

#include <QIcon>
#include <QString>

#include <filesystem>

// The application icon: quilloralogo-256px.png beside the executable, then in its ui subfolder,
// else a plain blue square.
namespace quillora {

inline constexpr const char* APP_ICON_FILE_NAME = "quilloralogo-256px.png";

// The folder of the running program joined with `relative_path`. Touches no file.
std::filesystem::path get_resource_path(const std::string& relative_path);

// Never a null icon.
QIcon load_app_icon();
// The same lookup in `program_dir` instead of the running program's folder.
QIcon load_app_icon_from(const std::filesystem::path& program_dir);

}  // namespace quillora
