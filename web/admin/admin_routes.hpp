#pragma once
// The administration pages' routes.

#include "web/app/app.hpp"

namespace corvane::web {

void add_admin_routes(Router& router);

}  // namespace corvane::web
