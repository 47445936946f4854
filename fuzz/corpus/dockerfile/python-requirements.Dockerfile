FROM 127.0.0.1:5043/library/python:3.12-slim@sha256:3333333333333333333333333333333333333333333333333333333333333333 AS build
ENV PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_PYTHON=/venv/bin/python PATH=/venv/bin:$PATH
WORKDIR /app
RUN ["python","-m","venv","--without-pip","/venv"]
COPY requirements.txt ./
RUN ["pip","install","--no-cache-dir","-r","requirements.txt"]
COPY . .

FROM 127.0.0.1:5043/library/python:3.12-slim@sha256:3333333333333333333333333333333333333333333333333333333333333333
ENV PYTHONUNBUFFERED=1 PYTHONDONTWRITEBYTECODE=1 PATH=/venv/bin:$PATH
WORKDIR /app
COPY --from=build /venv /venv
COPY --from=build /app /app
CMD ["sh","-c","gunicorn app:app --bind 0.0.0.0:$PORT"]
