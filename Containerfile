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
# Its mode (0755) and time stamp are given in the build context, whatever the
# umask (cmake/image.sh): no builder needs BuildKit for it.
COPY a /a
USER 65534:65534
STOPSIGNAL SIGKILL
ENTRYPOINT ["/a"]
