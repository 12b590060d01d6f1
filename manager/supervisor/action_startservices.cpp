#include "action_startservices.h"

#include "servicesupervisor.h"
#include "velk-thread-handoff.h"

Action_StartServices::Action_StartServices(ServiceSupervisor *supervisor)
    : QThread(supervisor), supervisor(supervisor)
{
}

void Action_StartServices::run()
{
    *result_ = supervisor->startJSONPService();
    supervisor->startAutoUpdateService();
    // The supervisor's thread takes the result, then deletes this worker once its thread has
    // finished, through the toolkit's event queue.
    velk::platform::handOff(result_.get());
    velk::platform::handOff(this);
    emit probed();
}

Action_StartServices::~Action_StartServices()
{
    velk::platform::takeOver(this);
}
