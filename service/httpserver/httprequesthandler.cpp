/*
 * Gives a request that no subclass handles a finished answer: the base service logs the request
 * line and replies 501.
 */
#include "httprequesthandler.h"

#include "velk-log-values.h"

namespace ostrelle {

HttpRequestHandler::HttpRequestHandler(QObject *parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    qCritical("HttpRequestHandler: you need to override the service() function");
    qDebug("HttpRequestHandler: request=%s %s %s", velk::logging::loggableText(request.getMethod()).c_str(),
           velk::logging::loggableText(request.getPath()).c_str(),
           velk::logging::loggableText(request.getVersion()).c_str());
    response.setStatus(501, "not implemented");
    // Passing true makes this the last part, so the first write can declare a Content-Length.
    response.write("501 not implemented", true);
}

} // namespace ostrelle
