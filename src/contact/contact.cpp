#include "contact/contact.hpp"

namespace zonewarden::contact {

core::Result<app::Front> frontWith(std::string name, std::string version, std::string_view playbook) {
  if (playbook.empty()) return core::fail("contact: product playbook is empty");
  return app::Front{std::move(name),
                    std::move(version),
                    std::string(kInstructions),
                    std::string(playbook),
                    std::string(kPlaybookURI),
                    {std::string(kBaseURI), std::string(kPlaybookURI)},
                    "Setup and connect for zone-warden."};
}

core::Result<app::Front> front(std::string name, std::string version) {
  return frontWith(std::move(name), std::move(version), Playbook());
}

}  // namespace zonewarden::contact
