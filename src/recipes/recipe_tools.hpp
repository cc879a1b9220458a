// The PHP runners of the recipes that run an application's own tools: one
// for an opened installation, one for a new installation's installer.
#pragma once

#include <memory>

#include "apps/recipe.hpp"
#include "apps/runner.hpp"
#include "base/error.hpp"

namespace kelvra::recipes {

// A runner for the installation's account, the website's PHP and the
// installation directory, on the database server's own socket.
base::Result<std::unique_ptr<apps::appPHPRunner>> instanceRunner(const apps::appInstance& inst);

// The runner of a new installation's installer: the request's account, PHP,
// directory and database socket, with the database password and the
// administrator password masked (maskSecret).
base::Result<std::unique_ptr<apps::appPHPRunner>> installRunner(const apps::AppInstallRequest& req);

}  // namespace kelvra::recipes
