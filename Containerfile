# Nothing but the static a. It has no handler and nothing to flush, and as
# PID 1 it would never see SIGTERM: stopping it asks for SIGKILL at once.
FROM scratch
ARG VERSION
ARG DESCRIPTION
ARG SOURCE
ARG REVISION
ARG CREATED
LABEL org.opencontainers.image.title="a" \
      org.opencontainers.image.description="${DESCRIPTION}" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.created="${CREATED}"
# Its mode given outright, whatever the umask it was built under.
COPY --chmod=0755 a /a
USER 65534:65534
STOPSIGNAL SIGKILL
ENTRYPOINT ["/a"]
