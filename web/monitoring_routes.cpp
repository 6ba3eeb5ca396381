#include "web/monitoring_routes.hpp"

#include "web/events.hpp"

namespace corvane::web {

void add_monitoring_routes(Router& router) {
    router.add("GET", "/events", RouteGroup::page, events::page);
    // Mutations are in the action group: the daemon's answer may take up to
    // the client's 120 s.
    router.add("POST", "/events/{id}/acknowledge", RouteGroup::form, events::acknowledge);
}

}  // namespace corvane::web
