#include "action_startservices.h"

#include "servicesupervisor.h"

Action_StartServices::Action_StartServices(ServiceSupervisor *supervisor)
    : QThread(supervisor), supervisor(supervisor)
{
}

void Action_StartServices::run()
{
    const int status = supervisor->startJSONPService();
    supervisor->startAutoUpdateService();
    emit finished(status);
}
