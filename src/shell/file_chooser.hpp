// The file chooser of a web view: the dialog WebKit asks for when the page's
// file input is clicked ("run-file-chooser"), with a filter made of what the
// input accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace zoq::shell {

// The chooser's filter for the MIME types a file input accepts: its name and
// its rules, the file name patterns first, then the types themselves.
struct AcceptFilter {
    std::string name;
    std::vector<std::string> patterns;
    std::vector<std::string> mime_types;
};
AcceptFilter accept_filter(const std::vector<std::string>& mime_types);

// Answers the view's file chooser requests with the shell's dialog (main thread).
void attach_file_chooser(WebKitWebView* view);

}  // namespace zoq::shell
