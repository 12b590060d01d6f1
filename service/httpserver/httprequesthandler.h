#pragma once

#include <QObject>

#include "httprequest.h"
#include "httpresponse.h"

namespace ostrelle {

// What answers requests: the connection handler calls `service` once per complete request, on its
// own thread; one object serves every connection, so state shared between requests needs a guard.
class HttpRequestHandler : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    // The base answers 501.
    virtual void service(HttpRequest &request, HttpResponse &response);
};

} // namespace ostrelle
