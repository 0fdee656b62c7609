// What a server built by the application says it is and the playbook it
// serves: the base's own (app::baseFront) or a product's. The application
// writes it into the server and registers the playbook's resources, the
// get_playbook tool and the setup prompt from it, once, in their final form.
#pragma once

#include <string>
#include <vector>

namespace zonewarden::app {

struct Front {
  // initialize's "serverInfo" (and "instructions").
  std::string name;
  std::string version;
  std::string instructions;
  // The playbook (Markdown): every resource below, get_playbook's "text",
  // and the setup prompt's body.
  std::string playbook;
  // get_playbook's "uri".
  std::string playbookURI;
  // The resources that serve the playbook, each named "AGENTS.md".
  std::vector<std::string> servedAt;
  std::string resourceDescription;
};

}  // namespace zonewarden::app
