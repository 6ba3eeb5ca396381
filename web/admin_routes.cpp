/*
 * Registers the collection settings page and the two SNMP posts behind it; each route's group
 * picks its default time limit.
 */
#include "web/admin_routes.hpp"

#include "web/collection_admin.hpp"

namespace corvane::web {

void add_admin_routes(Router& router) {
    router.add("GET", "/admin/collection", RouteGroup::page, collection_admin::page);
    router.add("POST", "/admin/collection/snmp", RouteGroup::form, collection_admin::update_snmp);
    router.add("POST", "/admin/collection/snmp/disable", RouteGroup::form, collection_admin::disable_snmp);
}

}  // namespace corvane::web
