# Transport files of subsystem 4, compiled into JorvaleProtocol (included by Shared/Protocol/CMakeLists.txt).
set(_jorvale_transport_dir "${CMAKE_CURRENT_LIST_DIR}")
set(JORVALE_TRANSPORT_SOURCES
  "${_jorvale_transport_dir}/IncomingConnections.cpp"
  "${_jorvale_transport_dir}/MicListener.cpp"
  "${_jorvale_transport_dir}/MicTransport.cpp"
  "${_jorvale_transport_dir}/NetworkSessionTransport.cpp"
  "${_jorvale_transport_dir}/PendingConnectionQueue.cpp"
  "${_jorvale_transport_dir}/SessionTransport.cpp"
  "${_jorvale_transport_dir}/SpeakerTransportEvidence.cpp"
)
set(JORVALE_TRANSPORT_LIBS JorvalePlatformNetwork)
