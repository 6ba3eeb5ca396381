/*
 * Fills the router with the administration area's pages and actions. Pages are fetched with GET in
 * the page group; actions are POSTs in the form group, except the two MIB uploads, which carry
 * files and use the upload group with a body limit of their own. Handlers sit in one namespace per
 * area, so names such as page and update_enablement repeat and need their qualifier. Nothing is
 * handled here: the function just ties method, path, group and handler together.
 */
#include "web/admin/admin_routes.hpp"

#include "web/admin/collection_admin.hpp"
#include "web/admin/mib_admin.hpp"
#include "web/admin/mib_upload.hpp"
#include "web/admin/notifications_admin.hpp"
#include "web/admin/profile_admin.hpp"
#include "web/admin/registry_admin.hpp"
#include "web/admin/storage_admin.hpp"

namespace corvane::web {

void add_admin_routes(Router& router) {
    router.add("GET", "/admin/notifications", RouteGroup::page, admin::page);
    router.add("POST", "/admin/notifications/email", RouteGroup::form, admin::update_email);
    // Actions that bring no new settings, such as disable and test, are POSTs as well, so
    // following a plain link cannot set them off.
    router.add("POST", "/admin/notifications/email/disable", RouteGroup::form, admin::disable_email);
    router.add("POST", "/admin/notifications/email/test", RouteGroup::form, admin::test_email);
    router.add("POST", "/admin/notifications/telegram", RouteGroup::form, admin::update_telegram);
    router.add("POST", "/admin/notifications/telegram/disable", RouteGroup::form, admin::disable_telegram);
    router.add("POST", "/admin/notifications/telegram/test", RouteGroup::form, admin::test_telegram);
    router.add("GET", "/admin/collection", RouteGroup::page, collection_admin::page);
    router.add("POST", "/admin/collection/snmp", RouteGroup::form, collection_admin::update_snmp);
    router.add("POST", "/admin/collection/snmp/disable", RouteGroup::form, collection_admin::disable_snmp);
    router.add("GET", "/admin/registry", RouteGroup::page, registry_admin::page);
    router.add("POST", "/admin/registry/policy", RouteGroup::form, registry_admin::update_policy);
    router.add("POST", "/admin/registry/update", RouteGroup::form, registry_admin::update_now);
    router.add("GET", "/admin/profiles", RouteGroup::page, profile_admin::page);
    // Shares its path with the GET above; the method alone tells showing the page from creating a
    // profile.
    router.add("POST", "/admin/profiles", RouteGroup::form, profile_admin::create);
    router.add("POST", "/admin/profiles/enablement", RouteGroup::form, profile_admin::update_enablement);
    router.add("POST", "/admin/profiles/delete", RouteGroup::form, profile_admin::remove);
    router.add("GET", "/admin/mibs", RouteGroup::page, mib_admin::page);
    router.add("POST", "/admin/mibs/enablement", RouteGroup::form, mib_admin::update_enablement);
    // An explicit Route is needed because the short form used above carries no body limit. The
    // empty braces leave open the body time that install fills in below.
    router.add("POST", "/admin/mibs/validate", Route{RouteGroup::upload, mib_admin::validate, upload_body_limit, {}});
    // The install's body keeps the upload group's 15 s; the daemon's claim,
    // validation and publication then get the mutation's time on top.
    router.add("POST", "/admin/mibs/install",
               Route{RouteGroup::upload, mib_admin::install, upload_body_limit,
                     std::chrono::milliseconds(mib_admin::install_body_time),
                     std::chrono::milliseconds(mib_admin::install_time_limit)});
    router.add("GET", "/admin/storage", RouteGroup::page, storage_admin::page);
    router.add("POST", "/admin/storage/profile", RouteGroup::form, storage_admin::update_profile);
    router.add("POST", "/admin/storage/prune", RouteGroup::form, storage_admin::prune);
}

}  // namespace corvane::web
