#pragma once

#include "ApiClient.h"
#include "support/AccountTestServer.h"

namespace testing_support
{
// The plug-in's own account client, pointed at a test server.
inline ApiClient clientFor (const AccountTestServer& server)
{
    ApiClient client;
    client.setBaseUrl (server.httpUrl());
    return client;
}
} // namespace testing_support
