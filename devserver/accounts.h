#pragma once

#include <QString>

namespace velmorand::devserver {

class Server;

// The seeded account, there from the start so that the client can be tried at once.
inline constexpr char16_t DemoLogin[] = u"demo";
inline constexpr char16_t DemoEmail[] = u"demo@velmorand.test";
inline constexpr char16_t DemoPassword[] = u"demo1234";

// Routes "/api/login", "/api/register" and "/api/logout" on `server`, with accounts kept in
// memory for the life of the server (the demo account seeded).
//  - register: 200 on success; 409 when the login or e-mail address is taken; 400 when the
//    body is not a JSON object; 422 with "detail" for a missing field or refused consent.
//  - login (login or e-mail address): 200 with access_token, refresh_token and profile
//    (login, role, etablissement, modules); 401 with "error" for bad credentials; 400 with
//    "error" and "detail" for a missing field.
//  - logout: forgets the refresh token; always 200.
void installAccounts(Server& server);

}  // namespace velmorand::devserver
