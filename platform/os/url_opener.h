// Stands in for ShellExecuteW with the "open" verb on a web address: the desktop's opener
// (xdg-open) started directly, without a shell, so the address reaches it as one argument that
// nothing parses as a command.
//
// Callable from any thread. Failure to start the opener is reported as false; what the opener
// does afterwards is not waited for. Tests replace the opener with set_url_opener.
#pragma once

namespace korvalin::os {

bool open_url(const char* url);

using UrlOpener = bool (*)(const char* url);
// Installs an opener (null puts the desktop's back) and returns the previous one.
UrlOpener set_url_opener(UrlOpener opener);

} // namespace korvalin::os
