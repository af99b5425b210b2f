// One bounded exchange of an OAuth flow: the flow's time-out, its cancel
// signal and at most kMaxOAuthDocumentBytes of reply; redirects are not followed.
#pragma once

#include "net/http.h"
#include "net/oauth.h"

namespace tev {

// req sent with limits; a reply over kMaxOAuthDocumentBytes is an error that
// names the limit (kProtocol). Any status comes back as a response.
Result<HttpResponse> BoundedOAuthExchange(HttpClient& http, HttpRequest req, const OAuthLimits& limits);

}  // namespace tev
